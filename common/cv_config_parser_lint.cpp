// cv_config_parser_lint: the checker's reading of a routing file (see the
// header).  It knows which elements and attributes the parser acts on and
// how the parser reads each value, and says so where the file differs.
#include "cv_config_parser_lint.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>

#include "cv_config.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_route.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_filelex.h"
#include "lib_nvpair.h"
#include "lib_sxp.h"

namespace {

// How the parser reads an attribute's value.
enum AttrKind {
    // Not checked at all: checkValue returns at once, so whatever text was written passes.
    A_TEXT,
    A_INT,       // atoi
    A_WEIGHT,    // atoi; negative fails the parse
    A_PORT,      // 1..65535 or the parse fails
    A_CHUNK,     // atoi; outside 1..2000000 gives 64
    A_BOOL,      // "true" (any case) is true, any other text false
    A_NOTFALSE,  // "false" (any case) is false, any other text true
    A_ENUM       // one of the choices (any case)
};

// One known attribute. The name here gives the official spelling used in messages; matching
// ignores case. Both pointers after the kind are null unless the kind is A_ENUM, since checkValue
// reads them only for that kind.
struct AttrRule {
    const char* name;
    AttrKind kind;
    const char* choices;   // A_ENUM: the accepted values, '|' between them
    const char* fallback;  // A_ENUM: what the parser does with other text
};

// The first spelling in names is the canonical one: lintStart and lintEnd branch on it, so
// "ServerGroup|ServerCluster" makes both spellings run the ServerGroup code. Putting another
// spelling first would stop those branches from being taken.
struct ElementRule {
    const char* names;  // '|' between the spellings of one element
    std::vector<AttrRule> attrs;
};

// The table is built on the first call and not changed afterwards, so the pointers into it that
// findElement and findAttr return stay valid for the rest of the run.
const std::vector<ElementRule>& schema()
{
    static const std::vector<ElementRule> elements = {
        {"Config",
         {{"RefreshInterval", A_INT, nullptr, nullptr},
          {"IgnoreDNSFailures", A_BOOL, nullptr, nullptr},
          {"VHostMatchingCompat", A_BOOL, nullptr, nullptr},
          {"ResponseChunkSize", A_CHUNK, nullptr, nullptr},
          {"ASDisableNagle", A_BOOL, nullptr, nullptr},
          {"IISDisableFlushFlag", A_BOOL, nullptr, nullptr},
          {"KillWebServerStartUpOnParseErr", A_BOOL, nullptr, nullptr},
          {"IISDisableNagle", A_BOOL, nullptr, nullptr},
          {"AcceptAllContent", A_BOOL, nullptr, nullptr},
          {"ChunkedResponse", A_BOOL, nullptr, nullptr},
          {"AppServerPortPreference", A_ENUM, "HostHeader|WebServerPort", "HostHeader is used"},
          {"IISPluginPriority", A_ENUM, "High|Medium|Low", "High is used"},
          {"FIPSEnable", A_BOOL, nullptr, nullptr},
          {"HTTPMaxHeaders", A_INT, nullptr, nullptr},
          {"FailoverToNext", A_BOOL, nullptr, nullptr},
          {"TrustedProxyEnable", A_BOOL, nullptr, nullptr},
          {"MarkBusyDown", A_BOOL, nullptr, nullptr},
          {"UseInsecure", A_BOOL, nullptr, nullptr},
          {"SSLConsolidate", A_BOOL, nullptr, nullptr},
          {"StrictSecurity", A_BOOL, nullptr, nullptr},
          {"AutoSecurity", A_BOOL, nullptr, nullptr},
          {"certificate_validation_strict_rfc5280", A_BOOL, nullptr, nullptr},
          {"SSLPKCSdriver", A_TEXT, nullptr, nullptr},
          {"SSLPKCSpassword", A_TEXT, nullptr, nullptr},
          {"HalyardConvertQueryStringToJobCCSID", A_BOOL, nullptr, nullptr}}},
        {"Log",
         {{"Name", A_TEXT, nullptr, nullptr},
          {"LogLevel", A_ENUM, "Trace|Debug|Detail|Stats|Warn|Error", "the level stays Error"}}},
        {"Property", {{"Name", A_TEXT, nullptr, nullptr}, {"Value", A_TEXT, nullptr, nullptr}}},
        {"VirtualHostGroup", {{"Name", A_TEXT, nullptr, nullptr}}},
        {"VirtualHost", {{"Name", A_TEXT, nullptr, nullptr}}},
        {"TrustedProxyGroup", {}},
        {"TrustedProxy", {{"Name", A_TEXT, nullptr, nullptr}}},
        {"UriGroup", {{"Name", A_TEXT, nullptr, nullptr}}},
        {"Uri",
         {{"Name", A_TEXT, nullptr, nullptr},
          {"AffinityCookie", A_TEXT, nullptr, nullptr},
          {"AffinityURLIdentifier", A_TEXT, nullptr, nullptr}}},
        {"ServerGroup|ServerCluster",
         {{"Name", A_TEXT, nullptr, nullptr},
          {"RetryInterval", A_INT, nullptr, nullptr},
          {"ServerIOTimeoutRetry", A_INT, nullptr, nullptr},
          {"RemoveSpecialHeaders", A_NOTFALSE, nullptr, nullptr},
          {"CloneSeparatorChange", A_NOTFALSE, nullptr, nullptr},
          {"LoadBalance", A_ENUM, "Round Robin|Random", "the group keeps Round Robin"},
          {"IgnoreAffinityRequests", A_NOTFALSE, nullptr, nullptr},
          {"PostSizeLimit", A_INT, nullptr, nullptr},
          {"PostBufferSize", A_INT, nullptr, nullptr},
          {"GetDWLMTable", A_BOOL, nullptr, nullptr}}},
        {"Server|ClusterAddress",
         {{"Name", A_TEXT, nullptr, nullptr},
          {"CloneID", A_TEXT, nullptr, nullptr},
          {"LoadBalanceWeight", A_WEIGHT, nullptr, nullptr},
          {"WaitForContinue", A_BOOL, nullptr, nullptr},
          {"ExtendedHandshake", A_BOOL, nullptr, nullptr},
          {"ConnectTimeout", A_INT, nullptr, nullptr},
          {"ServerIOTimeout", A_INT, nullptr, nullptr},
          {"MaxConnections", A_INT, nullptr, nullptr}}},
        {"PrimaryServers", {}},
        {"BackupServers", {}},
        {"Transport",
         {{"Hostname", A_TEXT, nullptr, nullptr},
          {"Port", A_PORT, nullptr, nullptr},
          {"Protocol", A_ENUM, "http|https", "plain http is used"},
          {"ConnectionTTL", A_INT, nullptr, nullptr}}},
        {"Route",
         {{"VirtualHostGroup", A_TEXT, nullptr, nullptr},
          {"UriGroup", A_TEXT, nullptr, nullptr},
          {"ServerGroup", A_TEXT, nullptr, nullptr},
          {"ServerCluster", A_TEXT, nullptr, nullptr}}},
        {"RequestMetrics",
         {{"rmEnabled", A_BOOL, nullptr, nullptr},
          {"armEnabled", A_BOOL, nullptr, nullptr},
          {"loggingEnabled", A_BOOL, nullptr, nullptr},
          {"traceLevel", A_ENUM, "NONE|0|HOPS|1|PERF_DEBUG|2|DEBUG|3", "the trace level is left unchanged"}}},
        {"filters", {{"type", A_TEXT, nullptr, nullptr}, {"enable", A_BOOL, nullptr, nullptr}}},
        {"filterValues", {{"value", A_TEXT, nullptr, nullptr}, {"enable", A_BOOL, nullptr, nullptr}}},
    };
    return elements;
}

// The end of the text is treated as one more separator, so the last piece is added before the loop
// stops: "http|https" gives "http" and "https". Blanks are kept, which "Round Robin" depends on. A
// null pointer gives an empty list, but an empty text gives one empty string.
std::vector<std::string> splitChoices(const char* text)
{
    std::vector<std::string> out;
    if (text == nullptr) return out;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == '|' || *p == '\0') {
            out.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return out;
}

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Tries each spelling of each element, ignoring case; nullptr means the element is unknown.
const ElementRule* findElement(const std::string& name)
{
    for (const ElementRule& e : schema())
        for (const std::string& spelling : splitChoices(e.names))
            if (sameName(name, spelling.c_str())) return &e;
    return nullptr;
}

// The rule must not be null; lintStart returns for unknown elements before it gets here.
const AttrRule* findAttr(const ElementRule* e, const std::string& name)
{
    for (const AttrRule& a : e->attrs)
        if (sameName(name, a.name)) return &a;
    return nullptr;
}

// Builds the quoted list for a message, with "or" before the last entry: High, Medium and Low
// become "High", "Medium" or "Low".
std::string joinChoices(const std::vector<std::string>& choices)
{
    std::string out;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
        out += "\"" + choices[i] + "\"";
    }
    return out;
}

// How the parser reads an integer: leading blanks, a sign and digits, 0
// without digits.  wholeNumber: nothing else was written; fits: the value
// is an int.
struct ReadNumber {
    // Wider than int so that a value just past the int range can still be held and recognised
    // before it is clamped.
    long long value = 0;
    bool wholeNumber = false;
    bool fits = true;
};

// For example "12abc" gives 12 with wholeNumber false, " 7 " gives 7 with wholeNumber true, and an
// empty text gives 0 with wholeNumber false. Blanks after the digits are accepted as part of a
// proper number.
ReadNumber readNumber(const std::string& text)
{
    ReadNumber r;
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
    bool negative = false;
    // At most one sign is taken, and the index moves past it in the same step. In "+-5" the '-' is
    // then no digit, so the value is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t digits = 0;
    // Digits go on being counted but are no longer added once the value is above 2147483648. The
    // last addition can thus reach at most 21474836489, which a long long holds however many
    // digits were written. The bound is one above INT_MAX so that "-2147483648" is still read
    // exactly.
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
        if (r.value <= static_cast<long long>(INT_MAX) + 1) r.value = r.value * 10 + (text[i] - '0');
    if (negative) r.value = -r.value;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
    // At least one digit is required, otherwise a lone sign or an empty text would pass as a
    // number.
    r.wholeNumber = digits > 0 && i == text.size();
    r.fits = r.value >= INT_MIN && r.value <= INT_MAX;
    // The range test comes first because clamping hides the overflow; callers then see the nearest
    // int limit, with fits telling them that it was not the written value.
    if (!r.fits) r.value = r.value < 0 ? INT_MIN : INT_MAX;
    return r;
}

// What is gathered between the start and end tags of one ServerGroup. lintStart replaces it with a
// fresh one at each start tag, and endServerGroup judges it when the group closes.
struct Group {
    std::string name;
    int line = 0;
    int servers = 0;
    std::map<std::string, int> serverLines;                // lower-case name -> first line
    // Kept until the group closes, because a list may stand before the servers it names.
    std::vector<std::pair<std::string, int>> listedNames;  // PrimaryServers / BackupServers entries
};

// Held back until the end of Config, because a Route may name a group that is defined further
// down. The flags in has tell an attribute that was left out from one written with an empty value;
// the name is empty in both cases.
struct RouteRef {
    int line;
    std::string names[3];  // VirtualHostGroup, UriGroup, ServerGroup
    bool has[3];
};

// The state shared by the start and end callbacks, which get it through the reader's callback
// argument. The group field has meaning only while haveGroup is set. The reader and the result
// object are borrowed, not owned.
struct Walk {
    SXParser* sxp = nullptr;
    CVConfigLint* lint = nullptr;
    std::vector<std::pair<std::string, int>> open;  // element names and lines
    bool inConfig = false;
    bool inLists = false;  // inside PrimaryServers or BackupServers
    bool haveGroup = false;
    Group group;
    // The index order 0, 1, 2 is the same as in RouteRef::names and in the kinds array of
    // endConfig, and must change together with them. The keys keep their case, unlike the server
    // names in Group::serverLines, so a Route must name a group exactly.
    std::map<std::string, int> defined[3];  // names of vhost, URI and server groups -> first line
    std::vector<RouteRef> routes;

    int line() const { return sxpGetLineNumber(sxp); }
    // Messages are added in the order they are found, which can differ from line order, as a
    // Route's missing group is found only at the end of Config; configLintFile sorts them
    // afterwards.
    void warn(int at, const std::string& text) { lint->messages.push_back({at, false, text}); }
    void error(int at, const std::string& text) { lint->messages.push_back({at, true, text}); }
};

// The cast to unsigned char matters for bytes above 127: tolower has no defined result for a
// negative char.
std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives the tail of a message, or nothing when configLintNearest found no close name, so callers
// can append it without a test.
std::string suggestion(const std::string& nearest, bool element)
{
    if (nearest.empty()) return "";
    return element ? "; did you mean <" + nearest + ">?" : "; did you mean " + nearest + "?";
}

// Judges one value by its kind, testing what the parser will make of it and not just the text. The
// element name is passed as it was written, so the message shows the spelling the operator used. A
// value can give two messages: "abc" for A_CHUNK is reported once as read as 0 and once because 0
// leads to 64.
void checkValue(Walk& w, int at, const std::string& element, const AttrRule& rule, const std::string& value)
{
    const std::string where = std::string(rule.name) + "=\"" + value + "\" on <" + element + ">";
    switch (rule.kind) {
    case A_TEXT:
        return;
    case A_INT:
    case A_WEIGHT:
    case A_CHUNK: {
        ReadNumber n = readNumber(value);
        if (!n.wholeNumber)
            w.warn(at, where + " is not a number; it is read as " + std::to_string(n.value));
        else if (!n.fits)
            w.warn(at, where + " is out of range; it is read as " + std::to_string(n.value));
        // Tests the number as read, so "-3" gives only this error, "-3x" gives the warning above
        // as well, and "abc" is read as 0 and gives the warning alone.
        if (rule.kind == A_WEIGHT && n.value < 0) w.error(at, where + ": a weight must be 0 or more");
        if (rule.kind == A_CHUNK && (n.value <= 0 || n.value > 2000000))
            w.warn(at, where + " is not from 1 to 2000000 (kilobytes); 64 is used");
        return;
    }
    case A_PORT:
        // The parser's own readPort decides, with 0 standing for a refused port, so the checker
        // and the parser cannot disagree about which ports are valid.
        if (cvparser::readPort(value.c_str()) == 0) w.error(at, where + ": a port must be a number from 1 to 65535");
        return;
    case A_BOOL:
    case A_NOTFALSE:
        if (!sameName(value, "true") && !sameName(value, "false"))
            w.warn(at,
                   where + " is neither true nor false; it is taken as " + (rule.kind == A_BOOL ? "false" : "true"));
        return;
    case A_ENUM: {
        std::vector<std::string> choices = splitChoices(rule.choices);
        // A match ends the check here; the warning below is reached only when no choice fits.
        for (const std::string& c : choices)
            if (sameName(value, c.c_str())) return;
        w.warn(at,
               where + " is not " + joinChoices(choices) + "; " + rule.fallback +
                   suggestion(configLintNearest(value, choices), false));
        return;
    }
    }
}

// The attributes in the order they were written (the reader hands them
// over last-written first).
std::vector<std::pair<std::string, std::string>> writtenOrder(CVList* attributes)
{
    std::vector<std::pair<std::string, std::string>> out;
    CVListIterator it = nullptr;
    for (NVPair* a = cvparser::firstAttribute(attributes, &it); a != nullptr;
         a = cvparser::nextAttribute(attributes, &it)) {
        // A missing name or value becomes an empty string, since building a std::string from a
        // null pointer is undefined.
        const char* n = nvpairGetName(a);
        const char* v = nvpairGetValue(a);
        out.emplace_back(n ? n : "", v ? v : "");
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Records a group under its kind (0, 1 or 2, the index into Walk::defined) and warns when the name
// is taken. A group without a name is not recorded, so two of them do not count as duplicates.
void startGroupKind(Walk& w, int kind, const char* label, const std::string& name, int at)
{
    if (name.empty()) return;
    auto [pos, added] = w.defined[kind].emplace(name, at);
    if (!added)
        w.warn(at,
               std::string(label) + " \"" + name + "\" is defined again (first at line " + std::to_string(pos->second) +
                   "); routes use the one defined last");
}

// Called by the reader at each start tag. It checks the attributes first and collects the values
// that count, then updates the Walk according to the element. It returns 1 even after reporting an
// error, so that one run can report more than the first mistake.
int lintStart(const char* element, CVList* attributes, void* arg)
{
    Walk& w = *static_cast<Walk*>(arg);
    const int at = w.line();
    const std::string name = element ? element : "";
    // Pushed before the early return for unknown elements, because lintEnd pops for those too;
    // otherwise the stack would lose step and reportUnclosed would blame the wrong element.
    w.open.emplace_back(name, at);
    const ElementRule* rule = findElement(name);
    if (rule == nullptr) {
        // Unknown elements met before the first Config are passed over without a message.
        if (w.inConfig) {
            std::vector<std::string> known;
            for (const ElementRule& e : schema())
                for (const std::string& s : splitChoices(e.names)) known.push_back(s);
            w.warn(at, "unknown element <" + name + "> is ignored" + suggestion(configLintNearest(name, known), true));
        }
        return 1;
    }
    // Maps the written spelling to the first one in the table, so <ClusterAddress> is handled as
    // "Server" from here on. Where the two must differ, the code also looks at the name as
    // written.
    const std::string canonical = splitChoices(rule->names)[0];
    // A <Server> inside PrimaryServers or BackupServers refers to a server and does not define
    // one. <ClusterAddress> is left out of this by the test on the written name.
    const bool listEntry = canonical == "Server" && w.inLists && sameName(name, "Server");

    std::map<std::string, std::string> values;  // lower-case name -> the value the parser applies
    // Written order matters here: the first value of a repeated attribute is the one kept, and the
    // reader's own order would make it the last.
    for (const auto& [attr, value] : writtenOrder(attributes)) {
        const AttrRule* a = findAttr(rule, attr);
        if (a == nullptr) {
            std::vector<std::string> known;
            for (const AttrRule& s : rule->attrs) known.push_back(s.name);
            const std::string hint = suggestion(configLintNearest(attr, known), false);
            // An error and not a warning, unlike on other elements: an unknown attribute on
            // Property makes the parse fail.
            if (canonical == "Property")
                w.error(at, "unknown attribute " + attr + " on <Property>: only Name and Value are allowed" + hint);
            else
                w.warn(at, "unknown attribute " + attr + " on <" + name + "> is ignored" + hint);
            continue;
        }
        // Comes before the value check, so a bad number in an attribute that has no effect here
        // gives this one message and no second one about its value.
        if (listEntry && !sameName(attr, "Name")) {
            w.warn(at, std::string(a->name) + " on <Server> inside a server list is ignored: only Name counts there");
            continue;
        }
        // The key comes from the table's spelling and not the written one, so "Port" and "PORT"
        // count as the same attribute.
        const std::string key = lower(a->name);
        // List entries are exempt because there a repeated Name is meaningful: each one names a
        // further server.
        if (values.count(key) != 0 && !listEntry) {
            w.warn(at, std::string(a->name) + " is written twice on <" + name + ">; the first value is used");
            continue;
        }
        values[key] = value;
        checkValue(w, at, name, *a, value);
    }
    // Gives an empty string both for an attribute left out and for one written empty; code that
    // must tell them apart asks values.count instead.
    auto value = [&values](const char* attr) {
        auto it = values.find(lower(attr));
        return it == values.end() ? std::string() : it->second;
    };

    if (canonical == "Config") {
        if (w.inConfig) w.error(at, "a Config element inside Config");
        w.inConfig = true;
    } else if (canonical == "ServerGroup") {
        // Starting from a new Group drops the servers and listed names of the group before, which
        // would otherwise be mixed into this one.
        w.group = Group();
        w.group.name = value("Name");
        w.group.line = at;
        w.haveGroup = true;
        startGroupKind(w, 2, "ServerGroup", w.group.name, at);
    } else if (canonical == "VirtualHostGroup") {
        startGroupKind(w, 0, "VirtualHostGroup", value("Name"), at);
    } else if (canonical == "UriGroup") {
        startGroupKind(w, 1, "UriGroup", value("Name"), at);
    } else if (canonical == "PrimaryServers" || canonical == "BackupServers") {
        // The flag below is set even after this error, so the entries of a misplaced list are
        // still read as list entries and not as server definitions.
        if (!w.haveGroup) w.error(at, "<" + name + "> outside a ServerGroup");
        w.inLists = true;
    } else if (listEntry) {
        // Every Name attribute of the tag names a server.
        CVListIterator it = nullptr;
        // Goes back to the raw attributes because the values map holds one Name at most. A tag
        // with Name="a" and Name="b" thus adds two entries, both checked in endServerGroup.
        for (NVPair* a = cvparser::firstAttribute(attributes, &it); a != nullptr;
             a = cvparser::nextAttribute(attributes, &it))
            if (sameName(nvpairGetName(a) ? nvpairGetName(a) : "", "Name") && nvpairGetValue(a))
                w.group.listedNames.emplace_back(nvpairGetValue(a), at);
    } else if (canonical == "Server" && sameName(name, "Server") && !values.empty() && w.haveGroup) {
        // Counted before the name is looked at, so servers without a name and repeated ones count
        // as well. A tag with no known attribute does not get here and does not count, nor does a
        // list entry or a <ClusterAddress>.
        w.group.servers++;
        const std::string server = value("Name");
        if (!server.empty()) {
            // Stored in lower case, so "App1" and "app1" are the same server; endServerGroup must
            // lower the listed names in the same way to find them.
            auto [pos, added] = w.group.serverLines.emplace(lower(server), at);
            if (!added)
                w.warn(at,
                       "server \"" + server + "\" is defined twice in ServerGroup \"" + w.group.name +
                           "\" (first at line " + std::to_string(pos->second) + ")");
        }
    } else if (canonical == "Transport") {
        // A tag with no known attribute at all is passed over: <Transport Hostname="a"/> gets the
        // warning, <Transport/> does not.
        if (!values.empty() && values.count("port") == 0) w.warn(at, "<Transport> without a Port");
    } else if (canonical == "Route") {
        // The flags start out false and are set below from values.count, since the names alone
        // cannot show whether an attribute was present.
        RouteRef r {at, {value("VirtualHostGroup"), value("UriGroup"), value("ServerGroup")}, {}};
        r.has[0] = values.count("virtualhostgroup") != 0;
        r.has[1] = values.count("urigroup") != 0;
        r.has[2] = values.count("servergroup") != 0;
        // ServerCluster is used only when ServerGroup is absent. If both are written, ServerGroup
        // is the one checked, even when its value is empty.
        if (!r.has[2] && values.count("servercluster") != 0) {
            r.names[2] = value("ServerCluster");
            r.has[2] = true;
        }
        w.routes.push_back(r);
        // One line is stored for each Route, faulty or not: configLintRoutes pairs these with the
        // parsed routes by position and gives up on line numbers if the counts differ.
        w.lint->routeLines.push_back(at);
    }
    return 1;
}

// Judges the group once its last child has been read, so it makes no difference whether a server
// list stands before or after the servers it names.
void endServerGroup(Walk& w)
{
    if (!w.haveGroup) return;
    const Group& g = w.group;
    if (g.servers == 0) w.error(g.line, "ServerGroup \"" + g.name + "\" has no servers");
    for (const auto& [listed, at] : g.listedNames)
        if (g.serverLines.count(lower(listed)) == 0)
            w.warn(at,
                   "the server list names \"" + listed + "\", which ServerGroup \"" + g.name +
                       "\" does not have; it is skipped");
    w.haveGroup = false;
}

// Checks the routes against the groups once the whole Config has been read. A Route standing above
// the groups it names is therefore no mistake.
void endConfig(Walk& w)
{
    static const char* const kinds[3] = {"VirtualHostGroup", "UriGroup", "ServerGroup"};
    for (const RouteRef& r : w.routes) {
        for (int k = 0; k < 3; ++k)
            if (r.has[k] && w.defined[k].count(r.names[k]) == 0) {
                // The candidates come from the same kind only, so a misspelt UriGroup is not
                // answered with the name of a ServerGroup.
                std::vector<std::string> known;
                for (const auto& [n, line] : w.defined[k]) known.push_back(n);
                w.error(r.line,
                        std::string("the Route names ") + kinds[k] + " \"" + r.names[k] + "\", which is not defined" +
                            suggestion(configLintNearest(r.names[k], known), false));
            }
        // Only for an attribute left out; a ServerGroup that is named but not defined has already
        // been reported as an error above.
        if (!r.has[2]) w.warn(r.line, "the Route has no ServerGroup: requests it matches are refused");
    }
    if (w.routes.empty()) w.warn(0, "the file has no Route: every request is left to the web server");
    // Set only here, so it stays false when the reader stops before the end tag of Config.
    w.lint->readWhole = true;
}

// The counterpart of lintStart: it takes the element off the stack and closes what its start tag
// opened. The rule is looked up again because the stack holds only names and lines. Unknown
// elements are popped and nothing more.
int lintEnd(const char* element, void* arg)
{
    Walk& w = *static_cast<Walk*>(arg);
    const std::string name = element ? element : "";
    if (!w.open.empty()) w.open.pop_back();
    const ElementRule* rule = findElement(name);
    if (rule == nullptr) return 1;
    const std::string canonical = splitChoices(rule->names)[0];
    if (canonical == "ServerGroup") endServerGroup(w);
    if (canonical == "PrimaryServers" || canonical == "BackupServers") w.inLists = false;
    if (canonical == "Config") endConfig(w);
    return 1;
}

// After the reader stopped early: an element left open is reported where
// it was opened.
void reportUnclosed(Walk& w)
{
    // With nothing open, the reader did not stop inside an element, so there is no unclosed tag to
    // report.
    if (w.open.empty()) return;
    const std::string text = sxpGetErrorText(w.sxp);
    SXLex* lex = sxpGetLexer(w.sxp);
    const char* lexError = lex ? lexGetErrorString(lex) : nullptr;
    // An error text from the lexer means that the characters themselves could not be read; blaming
    // an open element would then mislead.
    if (lexError != nullptr && *lexError != '\0') return;
    // The innermost open element, which is the one whose end tag the reader was waiting for.
    const auto& [element, line] = w.open.back();
    // This and the other texts compared below must match the reader's messages word for word. If
    // the wording changes there, these cases are no longer recognised and no message is added.
    static const char kMismatch[] = "Expected '>' token or ";
    if (text == "File Lexer returned NULL") {
        w.error(line, "<" + element + "> is never closed (the file ends first)");
    } else if (text.rfind(kMismatch, 0) == 0) {
        std::string closing = "?";
        size_t got = text.find("; got '");
        if (got != std::string::npos) {
            // The marker "; got '" is 7 characters long, so the name starts right after it, and
            // the closing quote is removed next: "; got 'Config'" gives Config. Without the marker
            // the message shows "?".
            closing = text.substr(got + 7);
            if (!closing.empty() && closing.back() == '\'') closing.pop_back();
        }
        // Reported at the line of the start tag, while the text gives the line where the wrong end
        // tag was met, so both ends of the mistake can be found.
        w.error(line,
                "<" + element + "> is not closed before </" + closing + "> at line " +
                    std::to_string(sxpGetErrorLine(w.sxp)));
    }
}

// Optimal string alignment distance, ignoring case.
size_t editDistance(const std::string& a, const std::string& b)
{
    const std::string x = lower(a), y = lower(b);
    // d[i][j] is the number of edits that turn the first i characters of x into the first j of y.
    // The extra row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
    // Reaching or leaving an empty prefix costs one edit per character, which gives the first
    // column and row.
    for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= x.size(); ++i)
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbouring letters swapped count as one edit, not two: "Prot" against "Port"
            // gets d[1][1] + 1 = 1 at i = j = 3, and the equal last letter keeps it at 1.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[x.size()][y.size()];
}

// Turns a null C string into an empty one, for comparing and for building messages.
std::string textOr(const char* s) { return s ? s : ""; }

// Collects what a first/next pair yields until it returns null, with the void* cursor kept here
// between the calls. The pointers are borrowed from the configuration, so the vector must not be
// used after that is gone.
template <typename T, typename First, typename Next> std::vector<T*> items(First first, Next next)
{
    std::vector<T*> out;
    void* it = nullptr;
    for (T* x = first(&it); x != nullptr; x = next(&it)) out.push_back(x);
    return out;
}

std::vector<CVVhost*> vhostsOf(CVVhostGroup* g)
{
    return items<CVVhost>([g](void** it) { return vhostGroupGetFirstVhost(g, it); },
                          [g](void** it) { return vhostGroupGetNextVhost(g, it); });
}

std::vector<CVUri*> urisOf(CVUriGroup* g)
{
    return items<CVUri>([g](void** it) { return uriGroupGetFirstUri(g, it); },
                        [g](void** it) { return uriGroupGetNextUri(g, it); });
}

// The same port, and host names equal apart from case.
bool sameVhost(const CVVhost* a, const CVVhost* b)
{
    if (a->port != b->port) return false;
    // With at least one name null, the pointers are equal only if both are, so two hosts without a
    // name match and one without a name does not match one that has it.
    if (!a->hostname || !b->hostname) return a->hostname == b->hostname;
    return strcasecmp(a->hostname, b->hostname) == 0;
}

// Every virtual host of `inner` is also one of `outer` (a missing group is
// "any host", which only a missing group covers).
bool vhostsCovered(CVVhostGroup* outer, CVVhostGroup* inner)
{
    // At least one side is null here, so this is true only when both are.
    if (outer == nullptr || inner == nullptr) return outer == inner;
    std::vector<CVVhost*> big = vhostsOf(outer);
    // An inner group without hosts would count as covered; configLintRoutes has already skipped
    // such routes before it asks.
    for (CVVhost* v : vhostsOf(inner))
        if (std::none_of(big.begin(), big.end(), [v](CVVhost* o) { return sameVhost(o, v); })) return false;
    return true;
}

bool urisCovered(CVUriGroup* outer, CVUriGroup* inner)
{
    if (outer == nullptr || inner == nullptr) return outer == inner;
    std::vector<CVUri*> big = urisOf(outer);
    for (CVUri* u : urisOf(inner)) {
        if (u->pattern == nullptr) continue;  // never matches
        if (std::none_of(big.begin(), big.end(),
                         [u](CVUri* o) { return o->pattern != nullptr && textOr(o->name) == textOr(u->name); }))
            return false;
    }
    return true;
}

}  // namespace

std::string configLintNearest(const std::string& name, const std::vector<std::string>& candidates)
{
    std::string best;
    // The largest value stands for "nothing found": with no candidates it stays above the limit
    // below and the result is "".
    size_t bestDistance = SIZE_MAX;
    for (const std::string& c : candidates) {
        const size_t d = editDistance(name, c);
        // Strictly less, so the earliest of several equally close candidates is kept.
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    // Close enough to be a slip of the keyboard, not another word.
    const size_t limit = name.size() <= 4 ? 1 : 2;
    // The factor of 3 allows one edit from three characters on and two from six on. "Prot" (4
    // letters, distance 1) gets a suggestion, "Ur" against "Uri" (2 letters, distance 1) does not,
    // nor does a 5-letter name at distance 2. The limit is tested before the multiplication, so
    // SIZE_MAX is not multiplied.
    if (bestDistance == 0 || bestDistance > limit || bestDistance * 3 > name.size()) return "";
    return best;
}

// Returns 1 once the file could be opened, even if reading stopped at a mistake; the messages and
// readWhole tell how it went. New messages are added to those already in lint.
int configLintFile(const char* filename, CVConfigLint* lint)
{
    if (filename == nullptr || lint == nullptr) return 0;
    try {
        // The reader's own messages belong to the real parse; here it
        // reads quietly.
        CVLog quiet = {};
        // The level and the function that does nothing together keep the reader from printing what
        // the real parse will report.
        quiet.level = CV_LOG_UNCOND;
        quiet.logFunc = [](CVLog*, CVLogLevel, const char*) {};
        CVLog* saved = cvLog;
        cvLog = &quiet;
        SXParser* sxp = sxpCreate(filename);
        if (sxp == nullptr) {
            cvLog = saved;
            return 0;
        }
        Walk w;
        w.sxp = sxp;
        w.lint = lint;
        sxpSetStartFunc(sxp, lintStart);
        sxpSetEndFunc(sxp, lintEnd);
        sxpSetCallbackArg(sxp, &w);
        // Must come before sxpDestroy, because the error text, error line and lexer are all
        // fetched from the reader.
        if (!sxpParse(sxp)) reportUnclosed(w);
        sxpDestroy(sxp);
        cvLog = saved;
        std::stable_sort(lint->messages.begin(), lint->messages.end(),
                         [](const CVLintMessage& a, const CVLintMessage& b) {
                             return (a.line == 0 ? INT_MAX : a.line) < (b.line == 0 ? INT_MAX : b.line);
                         });
        return 1;
    } catch (...) {
        return 0;
    }
}

// To be called after configLintFile on the same lint, whose routeLines supply the line numbers.
// Routes that match nothing are reported first and skipped; each one left is then compared with
// the routes that win ties against it.
void configLintRoutes(CVConfig* config, CVConfigLint* lint)
{
    if (config == nullptr || lint == nullptr) return;
    try {
        // The configuration lists routes last-defined first, which is also
        // the order in which matching prefers them on equal scores.
        std::vector<CVRoute*> routes = items<CVRoute>([config](void** it) { return configGetFirstRoute(config, it); },
                                                      [config](void** it) { return configGetNextRoute(config, it); });
        const size_t n = routes.size();
        auto lineOf = [&](size_t listIndex) {
            // The two orders run in opposite directions: with three routes, list index 0 is file
            // index 2. When the counts differ the pairing cannot be trusted and the line is 0,
            // which means no line.
            const size_t fileIndex = n - 1 - listIndex;
            return lint->routeLines.size() == n ? lint->routeLines[fileIndex] : 0;
        };
        for (size_t j = 0; j < n; ++j) {
            CVRoute* b = routes[j];
            const int at = lineOf(j);
            if (b->vhostGroup == nullptr && b->uriGroup == nullptr) {
                // Matching needs a score above 0, which only patterns give.
                lint->messages.push_back(
                    {at, false, "the Route matches no request: it names neither a VirtualHostGroup nor a UriGroup"});
                continue;
            }
            if (b->vhostGroup != nullptr && vhostsOf(b->vhostGroup).empty()) {
                lint->messages.push_back({at, false,
                                          "the Route matches no request: VirtualHostGroup \"" +
                                              textOr(b->vhostGroupName) + "\" has no VirtualHost"});
                continue;
            }
            if (b->uriGroup != nullptr) {
                std::vector<CVUri*> uris = urisOf(b->uriGroup);
                // A Uri with a null pattern cannot match, so a group made up only of those is as
                // good as empty; none_of also holds for a group with no Uri at all.
                if (std::none_of(uris.begin(), uris.end(), [](CVUri* u) { return u->pattern != nullptr; })) {
                    lint->messages.push_back({at, false,
                                              "the Route matches no request: UriGroup \"" + textOr(b->uriGroupName) +
                                                  "\" has no Uri that can match"});
                    continue;
                }
            }
            // Only routes earlier in the list, that is, later in the file, are tried, because
            // those win on equal scores. The first in the list has none before it and cannot be
            // reported here.
            for (size_t i = 0; i < j; ++i) {
                CVRoute* a = routes[i];
                // Both parts must be covered. A route that itself matches nothing cannot hide this
                // one: the checks above leave b's groups, where it has them, with at least one
                // host or usable Uri, and an empty group does not cover that.
                if (!vhostsCovered(a->vhostGroup, b->vhostGroup) || !urisCovered(a->uriGroup, b->uriGroup)) continue;
                const int other = lineOf(i);
                lint->messages.push_back(
                    {at, false,
                     "no request can reach this Route: the Route " +
                         (other > 0 ? "at line " + std::to_string(other) : std::string("defined after it")) +
                         " matches every request it matches, with at least the same score, and wins ties"});
                // One hiding route is enough, so a Route gets at most one such message.
                break;
            }
        }
        // Sorted again so that the new messages fall in among those configLintFile left, by line.
        std::stable_sort(lint->messages.begin(), lint->messages.end(),
                         [](const CVLintMessage& x, const CVLintMessage& y) {
                             return (x.line == 0 ? INT_MAX : x.line) < (y.line == 0 ? INT_MAX : y.line);
                         });
    } catch (...) { }
}

// Counted afresh from the messages on each call, so the result is right whether or not
// configLintRoutes has added its own.
int configLintErrors(const CVConfigLint& lint)
{
    return static_cast<int>(
        std::count_if(lint.messages.begin(), lint.messages.end(), [](const CVLintMessage& m) { return m.error; }));
}

// A message is either an error or a warning, so this and configLintErrors add up to the number of
// messages.
int configLintWarnings(const CVConfigLint& lint)
{
    return static_cast<int>(
        std::count_if(lint.messages.begin(), lint.messages.end(), [](const CVLintMessage& m) { return !m.error; }));
}
