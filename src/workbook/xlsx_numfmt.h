// Compiled Excel number formats (internal to the xlsx reader).
#pragma once
#include <string>
#include <vector>

namespace nimbra::xlsx {

class NumFormat {
public:
    // Unknown or unsupported codes compile to General.
    static NumFormat compile(const std::string& code);
    std::string format(double v, bool date1904) const;
    bool isGeneral() const { return general; }

private:
    struct Tok {
        enum Kind { Lit, Number, General, Year2, Year4, Month, Minute, Day, Hour, Second, AmPm, AP, ElapsedH, ElapsedM, ElapsedS };
        Kind kind;
        std::string text;
        int width = 0;
    };
    struct Section {
        std::vector<Tok> toks;
        bool date = false, ampm = false, point = false, thousands = false, unsupported = false;
        int minInt = 0, minDec = 0, maxDec = 0, percent = 0, scale = 0;
    };
    static Section compileSection(const std::string& p);
    std::string formatDate(const Section& s, double v, bool date1904) const;

    bool general = true;
    std::vector<Section> sections;
};

// Code of a built-in format id; empty for General and unknown ids.
std::string builtinFormatCode(int id);

}  // namespace nimbra::xlsx
