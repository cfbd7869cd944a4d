// Number formats: how Excel shows a numeric cell. Covers General, fixed
// decimals, thousands separators, percent, literal text and the usual date
// and time codes; anything else (fractions, exponents, conditions that
// change the section) shows as General.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "workbook/xlsx_numfmt.h"

namespace nimbra::xlsx {

namespace {

// x >= 0 with 15 significant digits: digits "d1d2...d15", value d1.d2... * 10^exp.
struct Decimal {
    std::string digits;
    int exp = 0;
};

Decimal toDecimal(double x) {
    Decimal d;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", x);
    std::string s(buf);
    auto e = s.find('e');
    for (size_t i = 0; i < e; i++)
        if (s[i] >= '0' && s[i] <= '9') d.digits.push_back(s[i]);
    d.exp = std::atoi(s.c_str() + e + 1);
    return d;
}

// Rounds x >= 0 half away from zero (on its 15-digit decimal form, as Excel
// does) to `dec` decimals; returns integer and fraction digits.
void roundFixed(double x, int dec, std::string& intPart, std::string& frac) {
    intPart = "0";
    frac.assign(static_cast<size_t>(dec), '0');
    if (x == 0) return;
    Decimal d = toDecimal(x);
    // Digits kept: those before the point plus `dec` after it.
    long keep = static_cast<long>(d.exp) + 1 + dec;
    if (keep < 0) return;
    std::string ds = d.digits;
    if (static_cast<long>(ds.size()) < keep + 1) ds.append(static_cast<size_t>(keep + 1 - static_cast<long>(ds.size())), '0');
    bool up = ds[static_cast<size_t>(keep)] >= '5';
    std::string kept = ds.substr(0, static_cast<size_t>(keep));
    int exp = d.exp;
    if (up) {
        long i = static_cast<long>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<size_t>(i)] == '9') kept[static_cast<size_t>(i--)] = '0';
        if (i >= 0) {
            kept[static_cast<size_t>(i)]++;
        } else {
            kept.insert(kept.begin(), '1');
            exp++;
        }
    }
    // kept holds the digits from 10^exp down to 10^-dec.
    long intLen = static_cast<long>(exp) + 1;
    if (intLen <= 0) {
        std::string all(static_cast<size_t>(-intLen), '0');
        all += kept;
        if (static_cast<long>(all.size()) < dec) all.insert(0, static_cast<size_t>(dec) - all.size(), '0');
        frac = all.substr(all.size() - static_cast<size_t>(dec));
        return;
    }
    intPart = kept.substr(0, static_cast<size_t>(intLen));
    frac = kept.substr(static_cast<size_t>(intLen));
    size_t nz = intPart.find_first_not_of('0');
    intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 -> civil date (proleptic Gregorian).
void civilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long yy = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

std::string pad2(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

}  // namespace

std::string formatGeneral(double v) {
    if (std::isnan(v) || std::isinf(v)) return v != v ? "NaN" : (v < 0 ? "-INF" : "INF");
    if (v == 0) return "0";
    bool neg = v < 0;
    Decimal d = toDecimal(std::fabs(v));
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    std::string out = neg ? "-" : "";
    long intLen = static_cast<long>(d.exp) + 1;
    if (intLen <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-intLen), '0');
        out += d.digits;
    } else if (static_cast<long>(d.digits.size()) <= intLen) {
        out += d.digits;
        out.append(static_cast<size_t>(intLen) - d.digits.size(), '0');
    } else {
        out += d.digits.substr(0, static_cast<size_t>(intLen));
        out += '.';
        out += d.digits.substr(static_cast<size_t>(intLen));
    }
    return out;
}

NumFormat NumFormat::compile(const std::string& code) {
    NumFormat f;
    std::string lc = lower(code);
    if (code.empty() || lc == "general" || code == "@") return f;
    // Split into sections on ';' outside quotes, brackets and escapes.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < code.size(); i++) {
        char c = code[i];
        if (c == '"') {
            size_t j = code.find('"', i + 1);
            if (j == std::string::npos) j = code.size() - 1;
            parts.back() += code.substr(i, j - i + 1);
            i = j;
        } else if (c == '\\' && i + 1 < code.size()) {
            parts.back() += code.substr(i, 2);
            i++;
        } else if (c == '[') {
            size_t j = code.find(']', i + 1);
            if (j == std::string::npos) j = code.size() - 1;
            parts.back() += code.substr(i, j - i + 1);
            i = j;
        } else if (c == ';') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() > 3) parts.resize(3);  // the fourth is for text
    for (auto& p : parts) {
        Section s = compileSection(p);
        if (s.unsupported) return NumFormat{};  // General
        f.sections.push_back(std::move(s));
    }
    f.general = false;
    return f;
}

NumFormat::Section NumFormat::compileSection(const std::string& p) {
    Section s;
    auto lit = [&](const std::string& t) {
        if (!s.toks.empty() && s.toks.back().kind == Tok::Lit)
            s.toks.back().text += t;
        else
            s.toks.push_back({Tok::Lit, t});
    };
    bool numDone = false;
    for (size_t i = 0; i < p.size(); i++) {
        char c = p[i];
        char lcC = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (c == '"') {
            size_t j = p.find('"', i + 1);
            if (j == std::string::npos) j = p.size();
            lit(p.substr(i + 1, j - i - 1));
            i = j;
        } else if (c == '\\') {
            if (i + 1 < p.size()) {
                // Copy one whole UTF-8 character.
                size_t n = 1;
                while (i + 1 + n < p.size() && (static_cast<unsigned char>(p[i + 1 + n]) & 0xC0) == 0x80) n++;
                lit(p.substr(i + 1, n));
                i += n;
            }
        } else if (c == '_') {
            if (i + 1 < p.size()) i++;
            lit(" ");
        } else if (c == '*') {
            if (i + 1 < p.size()) i++;
        } else if (c == '[') {
            size_t j = p.find(']', i + 1);
            if (j == std::string::npos) j = p.size();
            std::string in = p.substr(i + 1, j - i - 1);
            std::string li = lower(in);
            if (!li.empty() && li[0] == '$') {
                auto dash = in.find('-');
                lit(in.substr(1, dash == std::string::npos ? std::string::npos : dash - 1));
            } else if (li == "h" || li == "hh") {
                s.toks.push_back({Tok::ElapsedH, in});
                s.date = true;
            } else if (li == "m" || li == "mm") {
                s.toks.push_back({Tok::ElapsedM, in});
                s.date = true;
            } else if (li == "s" || li == "ss") {
                s.toks.push_back({Tok::ElapsedS, in});
                s.date = true;
            } else if (!li.empty() && (li[0] == '<' || li[0] == '>' || li[0] == '=')) {
                s.unsupported = true;  // conditions pick sections by value
            }
            // Colours, locales and the like change nothing in the text.
            i = j;
        } else if (lower(p.substr(i, 7)) == "general") {
            s.toks.push_back({Tok::General, ""});
            i += 6;
        } else if (c == '@') {
            s.toks.push_back({Tok::General, ""});
        } else if (c == '0' || c == '#' || c == '?' || ((c == '.' || c == ',') && i + 1 < p.size() &&
                                                          (p[i + 1] == '0' || p[i + 1] == '#' || p[i + 1] == '?'))) {
            if (numDone || s.date) {
                s.unsupported = true;
                continue;
            }
            numDone = true;
            // One run of placeholders, '.' and ',' is the number.
            size_t j = i;
            bool afterPoint = false;
            int trailingCommas = 0;
            while (j < p.size() && (p[j] == '0' || p[j] == '#' || p[j] == '?' || p[j] == '.' || p[j] == ',')) {
                char d = p[j];
                if (d == '.') {
                    if (afterPoint) break;
                    afterPoint = true;
                    s.point = true;
                } else if (d == ',') {
                    trailingCommas++;
                } else {
                    if (trailingCommas > 0 && !afterPoint) s.thousands = true;
                    trailingCommas = 0;
                    if (afterPoint) {
                        s.maxDec++;
                        if (d == '0') s.minDec = s.maxDec;
                    } else if (d == '0') {
                        s.minInt++;
                    }
                }
                j++;
            }
            s.scale = trailingCommas;
            s.toks.push_back({Tok::Number, ""});
            i = j - 1;
            if (j < p.size() && (p[j] == 'E' || p[j] == 'e' || p[j] == '/')) s.unsupported = true;
        } else if (c == '%') {
            s.percent++;
            lit("%");
        } else if (lcC == 'y' || lcC == 'e') {
            size_t j = i;
            while (j < p.size() && (p[j] == c)) j++;
            size_t n = j - i;
            s.toks.push_back({(lcC == 'e' || n >= 3) ? Tok::Year4 : Tok::Year2, ""});
            s.date = true;
            i = j - 1;
        } else if (lcC == 'm' || lcC == 'd' || lcC == 'h' || lcC == 's') {
            size_t j = i;
            while (j < p.size() && (p[j] == c || p[j] == static_cast<char>(c ^ 0x20))) j++;
            size_t n = j - i;
            Tok t{Tok::Lit, ""};
            t.width = static_cast<int>(n);
            if (lcC == 'm') t.kind = Tok::Month;
            if (lcC == 'd') t.kind = Tok::Day;
            if (lcC == 'h') t.kind = Tok::Hour;
            if (lcC == 's') t.kind = Tok::Second;
            s.toks.push_back(t);
            s.date = true;
            i = j - 1;
        } else if (lower(p.substr(i, 5)) == "am/pm") {
            s.toks.push_back({Tok::AmPm, ""});
            s.ampm = true;
            i += 4;
        } else if (lower(p.substr(i, 3)) == "a/p") {
            s.toks.push_back({Tok::AP, ""});
            s.ampm = true;
            i += 2;
        } else if (lcC == 'g' || lcC == 'b') {
            s.unsupported = true;  // eras and other calendars
        } else {
            lit(std::string(1, c));
        }
    }
    if (s.date && numDone) s.unsupported = true;
    // An m next to hours or seconds means minutes.
    int prevTime = -1;  // index of the last date/time token
    for (size_t k = 0; k < s.toks.size(); k++) {
        auto& t = s.toks[k];
        if (t.kind == Tok::Lit) continue;
        if (t.kind == Tok::Month && t.width <= 2) {
            bool afterHour = prevTime >= 0 && (s.toks[static_cast<size_t>(prevTime)].kind == Tok::Hour ||
                                               s.toks[static_cast<size_t>(prevTime)].kind == Tok::ElapsedH);
            bool beforeSecond = false;
            for (size_t q = k + 1; q < s.toks.size(); q++) {
                if (s.toks[q].kind == Tok::Lit) continue;
                beforeSecond = s.toks[q].kind == Tok::Second || s.toks[q].kind == Tok::ElapsedS;
                break;
            }
            if (afterHour || beforeSecond) t.kind = Tok::Minute;
        }
        prevTime = static_cast<int>(k);
    }
    return s;
}

std::string NumFormat::format(double v, bool date1904) const {
    if (general || sections.empty() || std::isnan(v) || std::isinf(v)) return formatGeneral(v);
    const Section* s = &sections[0];
    bool sign = v < 0;
    if (v < 0 && sections.size() >= 2) {
        s = &sections[1];
        sign = false;
    } else if (v == 0 && sections.size() >= 3) {
        s = &sections[2];
    }
    double x = std::fabs(v);
    if (s->date) return formatDate(*s, v, date1904);

    bool hasNumber = false;
    for (auto& t : s->toks) hasNumber |= t.kind == Tok::Number;
    std::string num;
    if (hasNumber) {
        for (int i = 0; i < s->percent; i++) x *= 100;
        for (int i = 0; i < s->scale; i++) x /= 1000;
        if (!std::isfinite(x)) return formatGeneral(v);  // a percent of a huge number overflows
        std::string ip, fp;
        roundFixed(x, s->maxDec, ip, fp);
        while (static_cast<int>(fp.size()) > s->minDec && !fp.empty() && fp.back() == '0') fp.pop_back();
        if (ip == "0" && s->minInt == 0) ip.clear();
        if (static_cast<int>(ip.size()) < s->minInt) ip.insert(0, static_cast<size_t>(s->minInt) - ip.size(), '0');
        if (s->thousands && ip.size() > 3) {
            std::string g;
            for (size_t i = 0; i < ip.size(); i++) {
                if (i > 0 && (ip.size() - i) % 3 == 0) g += ',';
                g += ip[i];
            }
            ip = g;
        }
        num = ip;
        if (s->point) num += "." + fp;
        bool zero = (ip.empty() || ip.find_first_not_of("0,") == std::string::npos) &&
                    fp.find_first_not_of('0') == std::string::npos;
        if (zero) sign = false;
    }
    std::string out = sign ? "-" : "";
    for (auto& t : s->toks) {
        if (t.kind == Tok::Lit) out += t.text;
        if (t.kind == Tok::Number) out += num;
        if (t.kind == Tok::General) out += formatGeneral(x);
    }
    return out;
}

std::string NumFormat::formatDate(const Section& s, double v, bool date1904) const {
    // Beyond 9999-12-31 or before the epoch Excel shows ####; General is kinder.
    if (v < 0 || v > 2958465.999999) return formatGeneral(v);
    long days = static_cast<long>(std::floor(v));
    long secs = std::lround((v - static_cast<double>(days)) * 86400.0);
    if (secs >= 86400) {
        days++;
        secs -= 86400;
    }
    int y = 1900, mo = 1, d = 0;
    int wday = 0;
    if (date1904) {
        civilFromDays(days - 24107, y, mo, d);  // 1904-01-01 is 24107 days before 1970
        wday = static_cast<int>(((days - 24107) % 7 + 7 + 4) % 7);
    } else if (days == 60) {
        y = 1900, mo = 2, d = 29;  // the leap day Excel keeps for Lotus
        wday = 3;
    } else if (days == 0) {
        y = 1900, mo = 1, d = 0;
        wday = 6;
    } else {
        long unixDays = days - 25569 + (days < 60 ? 1 : 0);  // 1899-12-30 is serial 0 after the fake leap day
        civilFromDays(unixDays, y, mo, d);
        wday = static_cast<int>((unixDays % 7 + 7 + 4) % 7);
    }
    int hh = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60), ss = static_cast<int>(secs % 60);
    std::string out;
    for (auto& t : s.toks) {
        switch (t.kind) {
            case Tok::Lit: out += t.text; break;
            case Tok::Year4: out += std::to_string(y); break;
            case Tok::Year2: out += pad2(y % 100); break;
            case Tok::Month:
                if (t.width == 1) out += std::to_string(mo);
                else if (t.width == 2) out += pad2(mo);
                else if (t.width == 3) out += std::string(kMonthNames[mo - 1]).substr(0, 3);
                else if (t.width == 5) out += kMonthNames[mo - 1][0];
                else out += kMonthNames[mo - 1];
                break;
            case Tok::Day:
                if (t.width == 1) out += std::to_string(d);
                else if (t.width == 2) out += pad2(d);
                else if (t.width == 3) out += std::string(kDayNames[wday]).substr(0, 3);
                else out += kDayNames[wday];
                break;
            case Tok::Hour: {
                int h = hh;
                if (s.ampm) h = hh % 12 == 0 ? 12 : hh % 12;
                out += t.width >= 2 ? pad2(h) : std::to_string(h);
                break;
            }
            case Tok::Minute: out += t.width >= 2 ? pad2(mi) : std::to_string(mi); break;
            case Tok::Second: out += t.width >= 2 ? pad2(ss) : std::to_string(ss); break;
            case Tok::AmPm: out += hh < 12 ? "AM" : "PM"; break;
            case Tok::AP: out += hh < 12 ? "A" : "P"; break;
            case Tok::ElapsedH: out += std::to_string(days * 24 + hh); break;
            case Tok::ElapsedM: out += std::to_string((days * 24 + hh) * 60 + mi); break;
            case Tok::ElapsedS: out += std::to_string(((days * 24 + hh) * 60 + mi) * 60 + ss); break;
            case Tok::General: out += formatGeneral(v); break;
            case Tok::Number: break;
        }
    }
    return out;
}

std::string builtinFormatCode(int id) {
    switch (id) {
        case 1: return "0";
        case 2: return "0.00";
        case 3: return "#,##0";
        case 4: return "#,##0.00";
        case 9: return "0%";
        case 10: return "0.00%";
        // The short date follows the Chinese-locale Excel the sellers use.
        case 14: return "yyyy/m/d";
        case 15: return "d-mmm-yy";
        case 16: return "d-mmm";
        case 17: return "mmm-yy";
        case 18: return "h:mm AM/PM";
        case 19: return "h:mm:ss AM/PM";
        case 20: return "h:mm";
        case 21: return "h:mm:ss";
        case 22: return "yyyy/m/d h:mm";
        case 37: return "#,##0 ;(#,##0)";
        case 38: return "#,##0 ;[Red](#,##0)";
        case 39: return "#,##0.00;(#,##0.00)";
        case 40: return "#,##0.00;[Red](#,##0.00)";
        case 45: return "mm:ss";
        case 46: return "[h]:mm:ss";
        case 49: return "@";
        default: return "";  // General, or a locale format we do not know
    }
}

std::string formatNumber(double v, int numFmtId, const std::string& code, bool date1904) {
    return NumFormat::compile(code.empty() ? builtinFormatCode(numFmtId) : code).format(v, date1904);
}

}  // namespace nimbra::xlsx
