'use strict';
// The image modes table.
var MODES = [];
