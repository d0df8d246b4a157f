// arm4_report: the summary of the agent's JSON lines.  The reader accepts
// the JSON the agent writes (objects of strings, numbers, nested objects)
// and skips any line it cannot read, counting it.
#include "arm4_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <istream>
#include <map>
#include <ostream>
#include <unordered_map>

namespace {

// Turns JSON lines into a text report of percentiles and chains. armReport passes each non-empty
// line to armParseLine, which walks it with a Reader and sorts it into a transaction, a drop count
// or an invalid line. The transactions are kept in memory, since both percentiles and chains need
// the complete set, then grouped by type and status and linked through their correlators. A Reader
// is one forward cursor over a view: its calls must follow the order of the text, a failed call
// does not rewind, and the viewed text must outlive it.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) { }

    void ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    // Blanks are consumed even when c does not follow, so a caller can try the closing bracket
    // first and the comma next.
    bool eat(char c)
    {
        ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        ws();
        return i_ == s_.size();
    }
    // Returns '\0' at the end of the text, which matches no opening character, so skip falls
    // through to number and fails there.
    char peek()
    {
        ws();
        return i_ < s_.size() ? s_[i_] : '\0';
    }

    // Decodes into out, which is cleared first, so a repeated key keeps its last value. False
    // means a missing quote, a bad escape or a text that ends before the closing quote; out may
    // then hold a part of the value.
    bool string(std::string& out)
    {
        out.clear();
        if (!eat('"')) return false;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                if (i_ + 4 > s_.size()) return false;
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    char h = s_[i_++];
                    v <<= 4;
                    if (h >= '0' && h <= '9')
                        v |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        v |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        v |= static_cast<unsigned>(h - 'A' + 10);
                    else
                        return false;
                }
                // The agent escapes only single bytes; others become '?'.
                out += v < 0x100 ? static_cast<char>(v) : '?';
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Gathers the characters a number can hold and leaves the syntax to strtod, which must use up
    // the whole token: "1-2" is gathered but refused because strtod stops at the '-'. A value such
    // as 1e999 comes back as infinity, so callers that use the result test isfinite.
    bool number(double& out)
    {
        ws();
        size_t start = i_;
        while (i_ < s_.size() &&
               (isdigitc(s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
            ++i_;
        if (start == i_) return false;
        // The view need not end in a terminator, which strtod requires, hence the copy.
        std::string t(s_.substr(start, i_ - start));
        char* end = nullptr;
        out = strtod(t.c_str(), &end);
        return end != nullptr && *end == '\0';
    }

    // Skips any value (used for the nested context object and unknown keys).
    bool skip(int depth = 0)
    {
        // Bounds the recursion, so a deeply nested line is refused instead of exhausting the
        // stack.
        if (depth > 16) return false;
        char c = peek();
        std::string tmp;
        double d;
        if (c == '"') return string(tmp);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            // peek has already passed the blanks, so i_ stands on the bracket itself.
            ++i_;
            if (eat(close)) return true;
            for (;;) {
                if (c == '{') {
                    if (!string(tmp) || !eat(':')) return false;
                }
                if (!skip(depth + 1)) return false;
                if (eat(close)) return true;
                if (!eat(',')) return false;
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            // i_ never goes beyond the size, so substr cannot throw; at the end it yields an empty
            // view that matches no word.
            if (s_.substr(i_, word.size()) == word) {
                i_ += word.size();
                return true;
            }
        }
        return number(d);
    }

private:
    static bool isdigitc(char c) { return c >= '0' && c <= '9'; }
    std::string_view s_;
    size_t i_ = 0;
};

// Microseconds to milliseconds with one decimal: 1234 becomes "1.2". Even the largest int64_t
// needs only 16 digits before the point, so the buffer is ample.
std::string ms(int64_t us)
{
    char b[32];
    snprintf(b, sizeof b, "%.1f", static_cast<double>(us) / 1000.0);
    return b;
}

std::string pad(const std::string& s, size_t w, bool right = false)
{
    // A text wider than its column is kept whole and shifts the rest of the row.
    if (s.size() >= w) return s;
    return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

// Sorts the caller's vector in place because armPercentile relies on ascending order; the original
// order is lost.
std::string triple(std::vector<int64_t>& v)
{
    std::sort(v.begin(), v.end());
    return pad(ms(armPercentile(v, 50)), 9, true) + pad(ms(armPercentile(v, 95)), 9, true) +
        pad(ms(armPercentile(v, 99)), 9, true);
}

std::string shortId(const std::string& hex)
{
    // The agent's correlators: the transaction's own 8-byte ID follows the
    // 4-byte header and the 16-byte trace ID.
    if (hex.size() == 72) return hex.substr(40, 16);
    // The shortened form is for display only; chains are matched on the full correlator text.
    return hex.size() > 16 ? hex.substr(0, 16) + "..." : hex;
}

std::string describe(const ArmRecord& r)
{
    std::string uri = r.uri;
    // Reader::string has turned escapes such as \n back into raw bytes, which would break the
    // one-line layout here.
    for (char& c : uri)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    // A URI of 61 bytes or more becomes 57 bytes plus "...", 60 in total.
    if (uri.size() > 60) uri = uri.substr(0, 57) + "...";
    return r.tran + " " + r.statusName + " " + ms(r.responseUs) + " ms (blocked " + ms(r.blockedUs) + " ms) " + uri +
        "  [" + shortId(r.correlator) + "]";
}

}  // namespace

// The keys found decide the kind: tran and correlator together make a transaction, even if dropped
// is present too; otherwise dropped makes a drop count. An object with neither, such as {}, is
// invalid. rec is reset first and may be partly filled when the result is invalid.
ArmLineKind armParseLine(std::string_view line, ArmRecord& rec, uint64_t* dropped)
{
    rec = ArmRecord();
    Reader r(line);
    if (!r.eat('{')) return ARM_LINE_INVALID;
    bool haveTran = false, haveCorr = false, haveDropped = false;
    double droppedValue = 0;
    if (!r.eat('}')) {
        for (;;) {
            std::string key;
            if (!r.string(key) || !r.eat(':')) return ARM_LINE_INVALID;
            // At most one of these two is set, and it selects how the value is read. With both
            // null the key is status, dropped or unknown.
            std::string* text = nullptr;
            int64_t* num = nullptr;
            if (key == "app")
                text = &rec.app;
            else if (key == "instance")
                text = &rec.instance;
            else if (key == "tran")
                text = &rec.tran, haveTran = true;
            else if (key == "uri")
                text = &rec.uri;
            else if (key == "status_name")
                text = &rec.statusName;
            else if (key == "correlator")
                text = &rec.correlator, haveCorr = true;
            else if (key == "parent")
                text = &rec.parent;
            else if (key == "start_us")
                num = &rec.startUs;
            else if (key == "response_us")
                num = &rec.responseUs;
            else if (key == "blocked_us")
                num = &rec.blockedUs;
            double d = 0;
            if (text != nullptr) {
                if (!r.string(*text)) return ARM_LINE_INVALID;
            } else if (num != nullptr) {
                // Numbers pass through a double, which holds integers exactly up to 2^53; a
                // fraction is cut off.
                if (!r.number(d) || !std::isfinite(d)) return ARM_LINE_INVALID;
                *num = static_cast<int64_t>(d);
            } else if (key == "status") {
                if (!r.number(d) || !std::isfinite(d)) return ARM_LINE_INVALID;
                rec.status = static_cast<int>(d);
            } else if (key == "dropped") {
                if (!r.number(droppedValue) || !std::isfinite(droppedValue) || droppedValue < 0)
                    return ARM_LINE_INVALID;
                haveDropped = true;
            } else if (!r.skip()) {
                return ARM_LINE_INVALID;
            }
            if (r.eat('}')) break;
            if (!r.eat(',')) return ARM_LINE_INVALID;
        }
    }
    // Text after the closing brace, such as a second object run into the same line, makes the
    // whole line invalid.
    if (!r.atEnd()) return ARM_LINE_INVALID;
    if (haveTran && haveCorr) {
        // The status name is half of the grouping key in armReport, so a missing one is replaced
        // by the number, for example "status 0".
        if (rec.statusName.empty()) rec.statusName = "status " + std::to_string(rec.status);
        return ARM_LINE_TRANSACTION;
    }
    if (haveDropped) {
        if (dropped != nullptr) *dropped = static_cast<uint64_t>(droppedValue);
        return ARM_LINE_DROPPED;
    }
    return ARM_LINE_INVALID;
}

int64_t armPercentile(const std::vector<int64_t>& sorted, double p)
{
    if (sorted.empty()) return 0;
    // With 10 values, p50 gives rank 5 and so sorted[4], and p95 gives 9.5, rounded up to rank 10
    // and so sorted[9]. The clamps below keep p = 0, which gives rank 0, inside the vector.
    auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

size_t armReport(std::istream& in, std::ostream& out, const std::string& name, size_t maxChains)
{
    std::vector<ArmRecord> recs;
    size_t skipped = 0;
    uint64_t dropped = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Only truly empty lines pass uncounted; one holding just blanks reaches the parser and
        // counts as skipped.
        if (line.empty()) continue;
        ArmRecord rec;
        uint64_t d = 0;
        switch (armParseLine(line, rec, &d)) {
        case ARM_LINE_TRANSACTION:
            recs.push_back(std::move(rec));
            break;
        case ARM_LINE_DROPPED:
            dropped += d;
            break;
        default:
            ++skipped;
        }
    }

    out << name << ": " << recs.size() << " transactions";
    if (skipped > 0) out << ", " << skipped << " unreadable lines skipped";
    if (dropped > 0) out << ", " << dropped << " lines dropped by the agent";
    out << "\n\n";

    struct Group {
        std::vector<int64_t> response, blocked;
    };
    // An ordered map, so rows come out sorted by type and then status, whatever the order of the
    // input.
    std::map<std::pair<std::string, std::string>, Group> groups;
    for (const auto& r : recs) {
        Group& g = groups[{r.tran, r.statusName}];
        g.response.push_back(r.responseUs);
        g.blocked.push_back(r.blockedUs);
    }
    if (!groups.empty()) {
        // 33 is the width of the type, status and count columns (16 + 9 + 8); 29 is the two-space
        // gap plus three columns of 9.
        out << std::string(33, ' ') << pad("response ms", 29, true) << pad("blocked ms", 29, true) << "\n";
        out << pad("type", 16) << pad("status", 9) << pad("count", 8, true) << "  " << pad("p50", 9, true)
            << pad("p95", 9, true) << pad("p99", 9, true) << "  " << pad("p50", 9, true) << pad("p95", 9, true)
            << pad("p99", 9, true) << "\n";
        for (auto& [key, g] : groups)
            out << pad(key.first, 16) << pad(key.second, 9) << pad(std::to_string(g.response.size()), 8, true) << "  "
                << triple(g.response) << "  " << triple(g.blocked) << "\n";
    }

    // Chains: every transaction that names a parent shows under it; a
    // parent not in the file is shown by its correlator.
    std::unordered_map<std::string, size_t> byCorr;
    // emplace keeps the first record when a correlator occurs twice, so that one heads a chain.
    for (size_t i = 0; i < recs.size(); ++i) byCorr.emplace(recs[i].correlator, i);
    std::map<std::string, std::vector<size_t>> children;  // parent correlator -> children, in file order
    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].parent.empty()) continue;
        auto& kids = children[recs[i].parent];
        kids.push_back(i);
    }
    if (children.empty() || maxChains == 0) return recs.size();

    // The top of each chain: a parent that has no parent in the file.
    std::vector<std::string> tops;
    for (const auto& [parent, kids] : children) {
        std::string top = parent;
        // The bound ends the climb when parents form a loop, where no record without a parent
        // would ever be reached.
        for (int hops = 0; hops < 64; ++hops) {
            auto it = byCorr.find(top);
            if (it == byCorr.end() || recs[it->second].parent.empty()) break;
            top = recs[it->second].parent;
        }
        // Several parents of one chain climb to the same top. If A is the parent of B and B of C,
        // both A and B lead to A, which is listed once.
        if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    out << "\nchains (" << tops.size() << "; children under their parent):\n";
    size_t shown = 0;
    for (const auto& top : tops) {
        // Compares before counting: with maxChains 20 and 23 tops, 20 are printed and the next
        // pass writes "... 3 more chains".
        if (shown++ == maxChains) {
            out << "... " << (tops.size() - maxChains) << " more chains\n";
            break;
        }
        auto it = byCorr.find(top);
        if (it != byCorr.end())
            out << describe(recs[it->second]) << "\n";
        else
            out << "(parent outside this file) [" << shortId(top) << "]\n";
        // Children in file order under their parent, bounded in depth; a
        // correlator seen twice (a loop in hand-made input) stops there.
        std::vector<std::string> seen;
        // A lambda cannot name itself, so it receives itself as an argument in order to recurse.
        auto below = [&](auto&& self, const std::string& corr, int depth) -> void {
            auto k = children.find(corr);
            if (k == children.end() || depth > 32) return;
            if (std::find(seen.begin(), seen.end(), corr) != seen.end()) return;
            // Recorded before descending, so a loop ends. If A and B name each other and A is the
            // top, the output is A, B below it, A once more, and then the second visit to A
            // returns.
            seen.push_back(corr);
            for (size_t idx : k->second) {
                out << std::string(static_cast<size_t>(2 * depth), ' ') << "-> " << describe(recs[idx]) << "\n";
                self(self, recs[idx].correlator, depth + 1);
            }
        };
        below(below, top, 1);
    }
    return recs.size();
}
