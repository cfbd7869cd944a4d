// The image modes and the composition of the prompts sent to GenerateImage.
// Keys, names, slot titles and the composition rules are what the page and
// the stored results rely on; the prompt wording is ours to improve.

export const NO_WATERMARK_RULE = '【全局铁律·禁止店铺水印】优化后的图片不允许出现任何店铺水印、店铺名、卖家ID、LOGO、二维码、网址、联系方式或其他第三方覆盖水印；参考图中覆盖在画面上的这类水印必须清除、不得出现在输出中。商品本体、包装、吊牌上真实印刷的品牌、型号、规格、尺寸、认证等必要文字属于商品事实，必须保留、不得删除或伪造。';

function lines() {
  return Array.prototype.slice.call(arguments).join('\n');
}

/* ---- fidelity rules ---- */

// Cover modes: the given picture is optimised, the product stays as it is.
const RULES_A = lines(
  '【系统规则·只优化、不改商品】',
  '1. 只优化参考图中的这一件商品，不得换成别的商品，不得加入参考图里没有的其他商品。',
  '2. 商品的外观、颜色、材质质感、比例、结构、形状、图案、纹理、按键/接口/开口的位置与数量、缝线和做工细节，都必须与参考图一致，不得美化成另一个款式。',
  '3. 不得添加参考图中没有的配件、赠品、部件、功能或使用效果；不得改变商品的数量或组合。',
  '4. 参考图中清晰可辨的尺寸、容量、重量、功率、数量等数值和单位必须逐字保留；看不清或缺失的数值一律不写，不得猜测、估算或换算。',
  '5. 画面文字不得出现配送时效、现货/库存、促销、折扣、限时、包邮/免运、工厂直营、批发、保固承诺等与商品本身无关的字眼。',
  '6. 画面文字一律使用繁体中文与台湾常用说法，字数精简、没有错别字、不得出现简体字。'
);

// Suites: truthfulness first, every image built only from supported facts.
const RULES_B_TRUTH = lines(
  '【系统规则·商品真实性优先】',
  '1. 商品真实性高于一切美化要求：款式、外形、颜色、图案、材质观感、结构、比例和可见配件必须与参考图保持一致。',
  '2. 只使用参考图与商品标题能够证明的信息；不得编造尺寸、参数、数量、材质成分、认证、功能、功效、适用人群、价格、折扣或促销信息。',
  '3. 参考图中清晰可读的数字、单位和文字必须原样保留；模糊、残缺或彼此矛盾的信息直接省略，不要猜。'
);
const RULES_B = lines(
  RULES_B_TRUTH,
  '4. 画面上可见文字的语言，以本提示词中优先级最高的规则所指定的语言为准；没有指定时使用繁体中文与台湾常用说法。'
);

const WATERMARK_RULES = lines(
  '【去水印规则】',
  '1. 只清除覆盖在画面上的其他店铺或平台的水印、账号名称、二维码、网址、联系方式，以及成排重复的半透明标记；清除后要自然修复被遮住的背景、阴影和商品边缘，不留涂抹痕迹。',
  '2. 商品本体、包装、吊牌、标签上印刷的品牌标识、型号、规格、尺寸、认证标志和文字属于商品事实，必须保留，不得删除、模糊、改写或重新编造。',
  '3. 无法确定某个标记是否属于商品本身时，一律保留原样。'
);

// Studio-photo covers: rules B's truthfulness, rules A's ban on unrelated
// wording, and the shop-watermark rule.
const RULES_C = lines(
  RULES_B_TRUTH,
  '4. 画面文字不得出现配送时效、现货/库存、促销、折扣、限时、包邮/免运、工厂直营、批发、保固承诺等与商品本身无关的字眼。',
  '5. 覆盖在画面上的店铺水印文字（店名、账号、网址、联系方式等）必须清除；商品本体或包装上印刷的品牌、型号、规格文字必须保留。'
);

/* ---- cover texts ---- */

const COVER_WHITE = lines(
  '【任务：首图·大标题+三卖点+白底】',
  '为虾皮台湾站制作一张 1:1 正方形商品首图，尺寸不小于 800×800，以手机浏览为主要场景。',
  '- 背景：纯白或极浅灰的干净白底，去掉杂物和原图背景中的干扰元素，商品带自然柔和的投影。',
  '- 主体：商品居中偏下，占画面 60%~70%，边缘清晰完整、不被文字遮挡、不被裁切。',
  '- 大标题：画面上方一行醒目的繁体中文大标题（6~12 字），点出商品是什么和最核心的用途，只根据参考图与标题能确认的信息撰写。',
  '- 三卖点：三个 4~6 个字的卖点标签，以圆角色块或简洁图示排列在商品旁或下方，每个卖点都必须能从参考图中看出来（如材质、结构、用法、可见功能），看不出来的宁可写外观特点，不得编造功效。',
  '- 边框：整张图加一道细的实色边框，颜色取自商品主色或其互补色，整体干净不花哨。',
  '- 文字字号在手机缩略图上也要清楚可读，总字数精简，排版对齐整齐。'
);

const COVER_SCENE = lines(
  '【任务：首图·大标题+三卖点+场景】',
  '为虾皮台湾站制作一张 1:1 正方形商品首图，尺寸不小于 800×800，以手机浏览为主要场景。',
  '- 背景：与商品用途相符的柔和生活场景（例如居家、厨房、书桌、户外），光线明亮自然、景深略浅，场景只作衬托，不得出现其他品牌商品或抢眼的道具。',
  '- 主体：商品清晰完整，占画面 60%~70%，与场景透视、光影一致，看起来真实放置在场景里，不要悬浮或贴图感。',
  '- 大标题：画面上方一行醒目的繁体中文大标题（6~12 字），点出商品是什么和最核心的用途。',
  '- 三卖点：三个 4~6 个字的卖点标签，以半透明圆角色块排列，保证在场景上清楚可读；每个卖点都要有参考图依据，不得编造功效。',
  '- 边框：整张图加一道细的实色边框，颜色与场景主色协调。',
  '- 文字不得压住商品主体，整体层次分明：商品 > 标题 > 卖点 > 场景。'
);

const COVER_PREMIUM = lines(
  '【任务：首图·高档大牌感】',
  '为虾皮台湾站制作一张 1:1 正方形商品首图，尺寸不小于 800×800，以手机浏览为主要场景，呈现国际品牌官方旗舰店的质感。',
  '- 配色：从商品主色延伸出的低饱和高级配色（例如深灰、米白、雾蓝、墨绿、香槟金择一为主），最多三种颜色，避免大红大绿和廉价促销感。',
  '- 主体：商品占画面 60%~70%，放在简洁的展台、石材、布纹或渐变背景上，使用棚拍式的柔光与轮廓光，突出材质与做工。',
  '- 版式：大量留白，一行简短的繁体中文标题（4~10 字）加一行细字副标题，字体简洁现代、字距舒展；可有一处细线或小图标点缀。',
  '- 不得加上参考图中没有的品牌 LOGO、认证标志或奖项；不得出现价格、促销、折扣类文字。'
);

const COVER_SOFT = lines(
  '【任务：首图·突出主体+买点+温和背景】',
  '为虾皮台湾站制作一张 1:1 正方形商品首图。',
  '- 主体：商品居中，占画面 75%~80%，完整清晰，轮廓分明，细节锐利。',
  '- 背景：柔和的浅灰渐变（中心略亮、四周略暗），干净无杂物，商品下方带自然投影。',
  '- 买点：在商品四周留白处放 2~4 个繁体中文买点标签（每个 4~8 字），使用小圆角色块或细线引出，颜色与商品主色协调，不遮挡商品。',
  '- 参考图是实物照片时：保留商品原本的外形、颜色和细节，只重建背景与光线，让商品更立体、更有质感；买点只写照片中看得出来的特点。',
  '- 参考图是文字图或信息图（如参数表、说明图）时：不要照搬原图版式，提取其中清晰可读的关键信息作为买点，数值与单位逐字保留，看不清的信息不写，画面仍以商品为主体；若参考图中没有商品实物，则以最能代表商品的那张实物图为主体。'
);

const COVER_STUDIO = lines(
  '【任务：首图·写实实拍风】',
  '为虾皮台湾站制作一张 1:1 正方形商品首图，尺寸不小于 800×800，以手机浏览为主要场景，效果像摄影棚里真实拍摄的商品照片，而不是海报或合成图。',
  '- 主体：商品占画面 65%~75%，真实的光影、反射和材质纹理，焦点清晰，景深自然。',
  '- 背景：简洁的实景台面或无缝背景纸，色调与商品协调，不出现与商品无关的道具。',
  '- 文字：一个 4~8 字的繁体中文标题，加 2~3 个 3~6 字的小标签，字体低调，放在不遮挡商品的位置；文字内容只写参考图能证明的商品特点。',
  '- 不得出现发票、免运/包邮、现货/库存、保固/保证等宣传字眼。'
);

const COVER_UNIVERSAL = lines(
  '【任务：套图首图（封面）】',
  '为虾皮台湾站制作整套商品图的首图：一张 1:1 正方形图片，尺寸不小于 800×800，以手机浏览为主要场景。',
  '- 商品占画面 60%~70%，居中完整，背景干净，带自然投影。',
  '- 一行繁体中文标题（6~12 字）说明商品是什么，最多三个简短卖点，全部以参考图可证明的信息为准。',
  '- 与原首图要有明显差异：重新构图、换背景和光线、重新排版，但商品本身保持原样。',
  '- 这张首图确定整套图的主色、字体和版式风格，后续各图沿用同一视觉语言。'
);

const COVER_FUNCTIONAL = lines(
  '【任务：功能卖点套图·首图（封面）】',
  '为虾皮台湾站制作功能卖点套图的首图：一张 1:1 正方形图片，尺寸不小于 800×800，以手机浏览为主要场景。',
  '- 商品占画面 60%~70%，居中完整，清楚呈现最能代表商品功能的一面。',
  '- 一行繁体中文大标题（6~12 字）直接点出商品解决什么问题或核心功能，配三个 4~6 字的功能卖点，每一个都必须能从参考图中找到依据。',
  '- 背景简洁、明亮，功能感强（可用浅色渐变或与用途相符的虚化场景），文字与商品层次分明。',
  '- 这张图确定整套图的主色、字体与图标风格。'
);

const COVER_APPAREL = lines(
  '【任务：服饰穿搭套图·首图（封面）】',
  '为虾皮台湾站制作服饰套图的首图：一张 1:1 正方形图片，尺寸不小于 800×800，以手机浏览为主要场景。',
  '- 款式、颜色、图案、印花位置、领型、袖型、衣长和版型轮廓必须与参考图完全一致，不得改款、改色或改图案。',
  '- 背景干净（浅色无缝背景或简洁的生活空间），商品以自然姿态的模特穿着或平整的挂拍/平铺展示，衣物占画面主要位置，不被遮挡。',
  '- 可加一行简短的繁体中文标题和 2~3 个款式特点标签，只写看得出来的设计点（如领型、袖型、口袋、腰身设计）。',
  '- 不得编造面料成分、弹性、厚薄、尺码数据，也不得写「显瘦」「遮肉」「修身效果」之类的效果宣称。'
);

const COVER_WATERMARK = lines(
  '【任务：去水印差异化首图】',
  '以参考图为事实来源，为虾皮台湾站制作一张与原首图明显不同的新首图：1:1 正方形，尺寸不小于 800×800。',
  '- 先按去水印规则清除画面上覆盖的其他店铺/平台水印、账号、二维码、网址和联系方式，并修复背景。',
  '- 再重新构图：换背景与光线、调整商品角度或位置、重新安排文字区，让这张图与原图一眼就能看出不同，但商品本身保持原样。',
  '- 商品占画面 60%~70%，一行繁体中文标题加最多三个简短卖点，只写参考图能证明的信息。',
  '- 这是首图：不得做成尺寸图、步骤图、对比图或详情页长图的版式。'
);

/* ---- whole-set style and secondary images ---- */

const USER_COVER_SERIES = lines(
  '【整套视觉规范】',
  '整套图使用统一的视觉语言：同一主色与辅助色、同一套繁体中文字体（标题粗体、说明常规体）、同一种标签与图标样式、一致的边距与留白；商品的颜色、光线方向和质感在每张图中保持一致，让买家在商品页左右滑动时感觉是同一家店精心制作的一组图。'
);

const USER_SUITE = lines(
  '【整套视觉规范】',
  '1. 整套图统一主色与辅助色（取自商品本身的颜色），统一繁体中文字体、标签样式、图标风格和版式网格。',
  '2. 每张图只讲一个重点，标题一行、说明不超过两行，手机缩略图上也清楚可读。',
  '3. 商品在每张图里都要清楚可辨，颜色、材质和比例与参考图一致，光线方向统一。',
  '4. 各张图的构图要有变化（远景、近景、特写、场景交替），避免整套图看起来重复。'
);

const USER_APPAREL = lines(
  '【整套视觉规范·服饰】',
  '1. 整套图统一色调与光线（自然柔光、白平衡准确），衣物颜色在每张图中都必须与参考图一致，不得偏色。',
  '2. 统一繁体中文字体与标签样式，文字简短，只作辅助说明，不遮挡衣物。',
  '3. 模特、背景与姿态风格统一，干净不杂乱；衣物平整，版型轮廓清楚可见。',
  '4. 各张图分别侧重正面、轮廓、面料、细节、上身、场景、颜色与尺码，彼此不重复。'
);

const SECONDARY = lines(
  '【任务：副图轻度差异化优化】',
  '以当前这张参考图作为唯一的事实来源，对它做轻度、有差异的重新制作：',
  '- 保留原图的信息结构与全部文字、尺寸、数值和单位（逐字保留，不增不减），保留原图的图片类型（实拍、细节、尺寸、说明、对比等）。',
  '- 可以调整背景、光线、色调、构图比例和排版细节，让画面更清晰、更干净、与原图有明显差异，但不强行套用任何模板，也不改变原图要表达的内容。',
  '- 原图中的繁体中文文字保持原意；若原图是简体中文，转为繁体中文与台湾常用说法，意思不变。',
  '- 商品外观、颜色、结构与细节保持不变。'
);

const SECONDARY_WATERMARK = lines(
  '【任务：副图去水印差异化】',
  '以当前这张参考图作为唯一的事实来源：',
  '- 先按去水印规则清除覆盖在画面上的其他店铺/平台水印、账号名称、二维码、网址、联系方式和重复的半透明标记，并自然修复背景。',
  '- 再做轻度差异化：调整背景、光线、色调和构图比例，使画面与原图有明显不同。',
  '- 保留原图的信息结构与全部文字、尺寸、数值和单位（逐字保留），保留原图的图片类型，不强行套用任何模板。',
  '- 商品外观、颜色、结构与细节保持不变；商品本体和包装上印刷的文字必须保留。'
);

/* ---- slot texts of the fill-template suites ---- */

const FUNCTIONAL_SLOTS = [
  lines(
    '【任务：痛点解决图】',
    '用一张图呈现「使用前的困扰 → 用这件商品解决」。',
    '- 困扰必须是这类商品的典型使用情境，解决方式必须是参考图能看出的商品结构或功能，不得夸大效果、不得出现医疗或保证性用语。',
    '- 版式可用左右或上下两格：一格表现困扰（色调略灰），一格表现商品在使用中（色调明亮），配一行繁体中文标题与一句说明。',
    '- 参考图无法证明商品能解决某个问题时，改为呈现商品最主要的使用方式，不要编造前后对比。'
  ),
  lines(
    '【任务：细节证据图】',
    '放大呈现参考图中最能证明品质的 2~4 个细节（材质纹理、接缝、做工、接口、开关、刻度等），每个细节配 4~8 字的繁体中文说明。',
    '- 细节必须来自参考图中真实可见的部位，不得放大出参考图里不存在的结构。',
    '- 用圆形或圆角方框特写，配细线指向商品对应位置，整体版面整齐。',
    '- 参考图清晰度不足以支撑特写时，改为商品完整图加少量标注，不要虚构细节。'
  ),
  lines(
    '【任务：使用价值图】',
    '用一张图说明买家得到什么价值：把参考图能证明的 3~4 个功能或特点，转写成买家听得懂的好处（如「收纳更整齐」「单手就能开」），每点配一个简洁图标。',
    '- 每个好处都必须对应商品可见的结构或参考图中的明确文字，不得写功效数据、认证或适用人群，除非参考图中清楚写明。',
    '- 商品放在画面中心或一侧，文字整齐排列，风格与首图一致。'
  ),
  lines(
    '【任务：使用场景图】',
    '把商品放进最典型的真实使用场景（例如居家、办公、厨房、浴室、户外、车内，择一与商品用途相符者），呈现正在使用或摆放在合适位置的样子。',
    '- 商品的大小比例要与场景中的物品相符，不得放大或缩小到失真；颜色与外观保持参考图原样。',
    '- 场景中可出现人物的手或局部，但不得出现其他品牌商品；配一行繁体中文标题点出使用情境。',
    '- 参考图看不出商品用途时，改为简洁的居家摆放场景，不要编造用途。'
  ),
  lines(
    '【任务：尺寸说明图】',
    '用商品的正面或侧面图配标注线说明尺寸。',
    '- 只有在参考图或标题中清楚可读到尺寸数值与单位时，才标注尺寸，且数值、单位逐字照抄，不换算、不补全。',
    '- 没有可读尺寸时，不得写任何数字：改为以常见物品（如手掌、手机、杯子）作大小参照的比例示意，或改为呈现商品的外观轮廓与结构说明。',
    '- 标注线细而清楚，文字使用繁体中文，版面干净。'
  ),
  lines(
    '【任务：优势对比图】',
    '用左右对比呈现本商品与「一般款」的差异。',
    '- 只有参考图能证明的差异才可以写（例如可见的结构、材质、设计细节）；对比对象画成没有品牌、没有 LOGO 的通用款示意，不得贬低或影射其他品牌。',
    '- 每项对比 4~8 个繁体中文字，本商品一侧用打勾与明亮色，一般款一侧用灰色。',
    '- 参考图缺少可比较的证据时，不做对比，改为呈现本商品 3 个可见优势的清单式图。'
  ),
  lines(
    '【任务：使用方法图】',
    '用 2~4 个编号步骤说明怎么使用商品，每步一张小图加一句繁体中文说明。',
    '- 只有在参考图（如说明书、步骤图、包装说明）能确认操作方式时才画步骤，顺序与内容照原样。',
    '- 操作方式不确定时，不要编造步骤：改为呈现商品的各部位名称与正确摆放/拿取方式。',
    '- 步骤图中的商品外观与参考图一致，编号清楚，版面整齐。'
  ),
  lines(
    '【任务：特点明细图】',
    '汇总呈现商品的特点明细：商品完整图加 4~6 条特点或规格列表。',
    '- 列表内容只取参考图与标题中清楚可读的信息（材质、颜色、容量、尺寸、包装内容等），数值和单位逐字保留；不确定的项目直接省略，不要留空项或写「约」。',
    '- 有多个颜色或款式时，只列出参考图中实际出现的颜色或款式。',
    '- 使用繁体中文，表格或条列整齐，字号在手机上清楚可读。'
  )
];

const APPAREL_SLOTS = [
  lines(
    '【任务：正面版型展示】',
    '呈现衣物正面的完整版型：模特正面站姿或平整的正面平铺/挂拍，衣物完整入镜、不被手臂或配件遮挡。',
    '- 领型、门襟、口袋、印花位置、衣长比例与参考图完全一致。',
    '- 背景干净，光线均匀，颜色准确；可加一行繁体中文短标题。'
  ),
  lines(
    '【任务：版型轮廓展示】',
    '呈现衣物的侧面与背面轮廓，让买家看清廓形（宽松、直筒、收腰、A 字等，以参考图为准）。',
    '- 参考图中有侧面或背面时照实呈现；没有时，只根据正面可见的剪裁推断最基本的轮廓，不得新增背面设计（如开衩、绑带、印花）。',
    '- 可用两到三个并排视角，配简短的繁体中文标注。'
  ),
  lines(
    '【任务：面料细节展示】',
    '近距离特写面料的纹理、织法、光泽与垂坠感，呈现参考图中真实可见的质感。',
    '- 不得写出参考图或标题中没有的面料成分、百分比、克重、弹性或功能（如防水、吸湿排汗、抗皱）。',
    '- 可配 2~3 个只描述外观的繁体中文短标注（如「细密针织纹理」）；看不清面料时，改为呈现整件衣物的质感近景。'
  ),
  lines(
    '【任务：设计细节展示】',
    '用 2~4 个特写呈现参考图中看得到的设计细节（领口、袖口、纽扣、拉链、口袋、刺绣、印花、下摆等），每个特写配 4~8 字繁体中文说明。',
    '- 只放大参考图中真实存在的细节，不得新增或美化成不同的配件。',
    '- 特写框与整件衣物的对应位置用细线连接，版面整齐。'
  ),
  lines(
    '【任务：上身效果展示】',
    '呈现衣物穿在模特身上的自然效果：自然站姿或走动姿态，衣物合身、平整，款式、颜色与参考图一致。',
    '- 模特体型自然匀称，不刻意拉长或修饰，不写「显瘦」「显高」「遮肉」等效果宣称。',
    '- 参考图已有上身图时以其为准保持版型；背景简洁，光线柔和。'
  ),
  lines(
    '【任务：穿搭场景展示】',
    '把衣物放进适合的日常场景（通勤、约会、休闲、居家、运动等，择一与款式相符者），呈现一套完整协调的穿搭。',
    '- 主角衣物的款式、颜色与图案必须与参考图一致，搭配的单品低调、不抢焦点，且不得暗示为随商品附赠。',
    '- 可加一行繁体中文场景标题（如「週末休閒穿搭」）。'
  ),
  lines(
    '【任务：颜色款式展示】',
    '并排展示商品的颜色或款式。',
    '- 只呈现参考图中实际出现的颜色与款式，颜色要准确，不得新增颜色或推测其他款式。',
    '- 参考图只有一个颜色时，改为呈现该颜色在不同光线或角度下的样子，并标注颜色名称（只在能确定时标注）。',
    '- 每个颜色下方用繁体中文标注名称，排列整齐。'
  ),
  lines(
    '【任务：尺码信息展示】',
    '呈现尺码信息。',
    '- 只有在参考图或标题中清楚可读到尺码表或尺寸数据时，才制作尺码表，数值、单位、尺码名称逐字照抄，不换算、不补全、不推测。',
    '- 没有可读的尺码数据时，不得写任何数字：改为平铺图配「衣长、胸围、袖长」等测量位置示意线（不标数值），并加一句「请参考商品页尺码表」。',
    '- 表格使用繁体中文，清晰整齐。'
  )
];

/* ---- the table ---- */

function coverSlot(prompt) {
  return { targetIndex: 0, name: '首图（封面）', prompt: prompt, referenceCount: 9, referenceStrategy: 'product_images' };
}

function suiteSlots(first, coverPrompt, rest) {
  var slots = [{ targetIndex: 0, name: first, prompt: coverPrompt, referenceCount: 9, referenceStrategy: 'product_images' }];
  rest.forEach(function (s, i) {
    slots.push({ targetIndex: i + 1, name: s.name, prompt: s.prompt, referenceCount: s.referenceCount, referenceStrategy: s.referenceStrategy });
  });
  return slots;
}

function currentOnly(name, prompt) {
  var out = [];
  for (var i = 0; i < 8; i++) out.push({ name: name, prompt: prompt, referenceCount: 1, referenceStrategy: 'current_only' });
  return out;
}

function allImages(names, prompts) {
  return names.map(function (n, i) {
    return { name: n, prompt: prompts[i], referenceCount: 9, referenceStrategy: 'product_images' };
  });
}

export const MODES = [
  {
    key: 'legacy-headline-three-points-white',
    displayName: '【首图】大标题+三卖点+白底图',
    clientHint: '白底首图：醒目大标题加三个卖点标签，干净清楚，适合大多数类目。',
    coverHint: '1:1 白底，商品占 60%~70%，大标题+三卖点+细边框。',
    coverPrompt: COVER_WHITE,
    systemPrompt: RULES_A,
    userPrompt: USER_COVER_SERIES,
    secondaryPrompt: SECONDARY,
    generationStrategy: 'existing_images',
    templateSlots: [coverSlot(COVER_WHITE)]
  },
  {
    key: 'legacy-headline-three-points-scene',
    displayName: '【首图】大标题+三卖点+场景图',
    clientHint: '场景首图：生活场景衬托商品，大标题加三个卖点，更有代入感。',
    coverHint: '1:1 柔和生活场景，商品占 60%~70%，大标题+三卖点+细边框。',
    coverPrompt: COVER_SCENE,
    systemPrompt: RULES_A,
    userPrompt: USER_COVER_SERIES,
    secondaryPrompt: SECONDARY,
    generationStrategy: 'existing_images',
    templateSlots: [coverSlot(COVER_SCENE)]
  },
  {
    key: 'legacy-premium-brand',
    displayName: '【首图】高档大牌感',
    clientHint: '品牌感首图：低饱和高级配色与大量留白，适合想提升质感的商品。',
    coverHint: '1:1 高级配色与棚拍光，商品占 60%~70%，简洁标题。',
    coverPrompt: COVER_PREMIUM,
    systemPrompt: RULES_A,
    userPrompt: USER_COVER_SERIES,
    secondaryPrompt: SECONDARY,
    generationStrategy: 'existing_images',
    templateSlots: [coverSlot(COVER_PREMIUM)]
  },
  {
    key: 'hero-subject-selling-points-soft-bg',
    displayName: '【首图】突出主体+卖点+温和背景',
    clientHint: '大主体首图：商品占满画面，浅灰渐变背景加繁体卖点标签。',
    coverHint: '1:1 浅灰渐变，商品占 75%~80%，2~4 个卖点标签。',
    coverPrompt: COVER_SOFT,
    systemPrompt: RULES_A
  },
  {
    key: 'realistic-studio-photo',
    displayName: '【首图】写实实拍风',
    clientHint: '实拍风首图：像摄影棚真实拍摄，文字少而克制。',
    coverHint: '1:1 棚拍质感，商品占 65%~75%，短标题+2~3 个小标签。',
    coverPrompt: COVER_STUDIO,
    systemPrompt: RULES_C
  },
  {
    key: 'universal-differential',
    displayName: '【套图】通用差异化优化',
    clientHint: '整套重做：新首图，其余每张按原图轻度差异化，信息不变。',
    coverHint: '1:1 新首图，商品占 60%~70%，确定整套风格。',
    coverPrompt: COVER_UNIVERSAL,
    systemPrompt: RULES_B,
    userPrompt: USER_SUITE,
    secondaryPrompt: SECONDARY,
    generationStrategy: 'existing_images',
    templateSlots: suiteSlots('首图（封面）', COVER_UNIVERSAL, currentOnly('副图优化', SECONDARY))
  },
  {
    key: 'functional-selling-suite',
    displayName: '【套图】功能卖点套图',
    clientHint: '功能型商品：首图+痛点、细节、价值、场景、尺寸、对比、方法、明细八张卖点图。',
    coverHint: '1:1 功能首图，商品占 60%~70%，大标题+三个功能卖点。',
    coverPrompt: COVER_FUNCTIONAL,
    systemPrompt: RULES_B,
    userPrompt: USER_SUITE,
    secondaryPrompt: SECONDARY,
    generationStrategy: 'fill_template',
    templateSlots: suiteSlots('首图（封面）', COVER_FUNCTIONAL, allImages(
      ['痛点解决图', '细节证据图', '使用价值图', '使用场景图', '尺寸说明图', '优势对比图', '使用方法图', '特点明细图'],
      FUNCTIONAL_SLOTS))
  },
  {
    key: 'apparel-styling-suite',
    displayName: '【套图】服饰穿搭套图',
    clientHint: '服饰类：首图+版型、轮廓、面料、细节、上身、穿搭、颜色、尺码八张展示图。',
    coverHint: '1:1 服饰首图，款式颜色忠实，干净背景，自然模特或整齐陈列。',
    coverPrompt: COVER_APPAREL,
    systemPrompt: RULES_B,
    userPrompt: USER_APPAREL,
    secondaryPrompt: SECONDARY,
    generationStrategy: 'fill_template',
    templateSlots: suiteSlots('首图（封面）', COVER_APPAREL, allImages(
      ['正面版型展示', '版型轮廓展示', '面料细节展示', '设计细节展示', '上身效果展示', '穿搭场景展示', '颜色款式展示', '尺码信息展示'],
      APPAREL_SLOTS))
  },
  {
    key: 'watermark-differential',
    displayName: '【套图】去水印差异化',
    clientHint: '去掉他店水印并整套差异化重做，商品本身的印刷文字保留。',
    coverHint: '1:1 去水印新首图，重新构图，明显区别于原图。',
    coverPrompt: COVER_WATERMARK,
    systemPrompt: RULES_B + '\n' + WATERMARK_RULES,
    userPrompt: USER_SUITE,
    secondaryPrompt: SECONDARY_WATERMARK,
    generationStrategy: 'existing_images',
    templateSlots: suiteSlots('首图（去水印差异化）', COVER_WATERMARK, currentOnly('副图去水印差异化', SECONDARY_WATERMARK))
  }
];

/* ---- composition ---- */

function modeField(id) {
  return typeof document !== 'undefined' ? document.getElementById(id) : null;
}

export function fillModeSelect() {
  var sel = modeField('modeSelect');
  if (!sel) return;
  sel.innerHTML = '';
  MODES.forEach(function (m, i) {
    var opt = document.createElement('option');
    opt.value = String(i);
    opt.textContent = m.displayName || m.key || ('模式' + (i + 1));
    sel.appendChild(opt);
  });
  sel.value = '0';
}

export function selectedMode() {
  var sel = modeField('modeSelect');
  var v = sel ? String(sel.value) : '';
  var i = /^\d+$/.test(v) ? parseInt(v, 10) : -1;
  return i >= 0 && i < MODES.length ? MODES[i] : MODES[0];
}

function promptText() {
  var el = modeField('prompt');
  return el ? String(el.value || '').trim() : '';
}

export function buildFinalPrompt() {
  var mode = selectedMode();
  var text = promptText();
  var out = text || mode.coverPrompt || '';
  var box = modeField('appendSystem');
  if (box && box.checked && mode.systemPrompt) out = mode.systemPrompt + '\n\n' + out;
  return out + '\n\n' + NO_WATERMARK_RULE;
}

export function isSuiteMode() {
  return String(selectedMode().displayName || '').indexOf('套图') >= 0;
}

function slotAt(mode, k) {
  var slots = mode && mode.templateSlots;
  return Array.isArray(slots) && k >= 0 && k < slots.length ? slots[k] : null;
}

export function getSlotPrompt(mode, k) {
  var slot = slotAt(mode, k);
  if (slot && slot.prompt) return slot.prompt;
  return (k === 0 ? mode.coverPrompt : mode.secondaryPrompt) || '';
}

export function getSlotRefs(mode, k, urls) {
  var slot = slotAt(mode, k);
  if (slot && slot.referenceStrategy === 'current_only') return [urls[k]];
  return urls.slice();
}

export function buildSuitePrompt(k) {
  var mode = selectedMode();
  var body = [mode.systemPrompt, mode.userPrompt, getSlotPrompt(mode, k), promptText()]
    .filter(function (s) { return !!s; })
    .join('\n\n');
  return body ? body + '\n\n' + NO_WATERMARK_RULE : NO_WATERMARK_RULE;
}

