'use strict';
// Colour theme picker.
