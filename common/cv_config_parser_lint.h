// cv_config_parser_lint: the configuration checker's own reading of a
// routing file.  It walks the file with the same XML reader as the parser
// but builds nothing: it reports, with the line of the element at fault,
// what the parser accepts silently and what an operator most likely did
// not mean (unknown elements and attributes with the nearest known name,
// values outside an attribute's choices, numbers that are not numbers,
// names defined twice, a route that no request can reach), and, in plain
// words, the mistakes that make the parse fail.  The filter never runs
// it, so nothing here changes what the filter loads.
#pragma once

#include <string>
#include <vector>

struct CVConfig;

struct CVLintMessage {
    int line;  // 0 when the problem belongs to no single line
    bool error;
    std::string text;
};

struct CVConfigLint {
    std::vector<CVLintMessage> messages;
    std::vector<int> routeLines;  // the line of every Route element, in file order
    bool readWhole = false;       // the reader reached the end of the root element
};

// Reads the file; 0 when it cannot be opened or memory runs out.
int configLintFile(const char* filename, CVConfigLint* lint);

// On a configuration the parser built from the same file: routes that no
// request can reach (another route wins every request they match, or they
// match nothing at all).
void configLintRoutes(CVConfig* config, CVConfigLint* lint);

// The closest of the candidates to a misspelt name (ignoring case), or ""
// when none is close enough to suggest.
std::string configLintNearest(const std::string& name, const std::vector<std::string>& candidates);

// The number of errors and of warnings among the messages.
int configLintErrors(const CVConfigLint& lint);
int configLintWarnings(const CVConfigLint& lint);
