// json.h -- the node's one JSON writer and its tolerant reader.
//
// Every document the node produces (node.json, HTTP replies, delivery payloads,
// hellos) is written through JsonOut, so they all share one form: compact, record
// fields in declared order, ad-hoc object keys in ascending byte order, "<", ">",
// "&", U+2028 and U+2029 escaped, each byte of invalid UTF-8 written as \ufffd,
// doubles in their shortest round-trip form.
//
// Reading goes through Boost.JSON's parser (with doubles converted from their own
// digits, so a value read back is exactly the value written) and JsonFieldReader,
// which applies the field-matching rules shared by node.json, request bodies and
// datagrams.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// ---- Writing -----------------------------------------------------------------

// Appends s to out as a quoted JSON string in the node's form.
void appendJsonString(std::string& out, std::string_view s);
// Appends the shortest text that reads back as v; false for NaN and infinities.
bool appendJsonDouble(std::string& out, double v);

// Streaming writer. Commas and colons are placed automatically: call key() before
// each member value of an object; array elements need nothing extra.
//
// The writer gathers its output in a buffer of its own and appends it to `out`
// whenever the buffer fills and whenever the outermost value is complete: `out`
// holds the whole text once no object or array is open. (Growing a std::string
// piece by piece costs more than the escaping; the small members are defined
// here so that record encoders inline them.)
class JsonOut {
public:
    std::string out;
    bool ok = true;  // false once a value could not be encoded (a non-finite double)

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view k) {
        quote(k, true);
        comma_ = false;
    }

    void str(std::string_view s) {
        quote(s, false);
        ended();
    }
    void i64(int64_t v);
    void dbl(double v);
    void boolean(bool b) {
        char* d = comma(6);
        if (b) {
            std::memcpy(d, "true", 4);
            wrote(d + 4);
        } else {
            std::memcpy(d, "false", 5);
            wrote(d + 5);
        }
    }
    void null() {
        char* d = comma(5);
        std::memcpy(d, "null", 4);
        wrote(d + 4);
    }
    void raw(std::string_view json);  // an already encoded JSON value
    // A decoded value of any kind; object keys come out in ascending byte order.
    void value(const boost::json::value& v);

private:
    static constexpr size_t kBuffer = 4096;

    // Room for n more bytes in the buffer (n <= kBuffer), after a comma if one is
    // due (counted in n).
    char* comma(size_t n) {
        if (kBuffer - used_ < n) flush();
        char* d = buf_ + used_;
        *d = ',';
        return d + comma_;
    }
    // A value ends at d.
    void wrote(char* d) {
        used_ = size_t(d - buf_);
        ended();
    }
    // After a value: a comma before the next one, unless it was the outermost.
    void ended() {
        comma_ = depth_ != 0;
        if (depth_ == 0) flush();
    }
    void open(char bracket) {
        char* d = comma(2);
        *d++ = bracket;
        used_ = size_t(d - buf_);
        comma_ = false;
        ++depth_;
    }
    void close(char bracket) {
        if (used_ == kBuffer) flush();
        buf_[used_++] = bracket;
        if (depth_ > 0) --depth_;
        ended();
    }
    void flush();
    void quote(std::string_view s, bool colon);
    void quoteAny(std::string_view s, bool colon);

    // The next value or key needs a comma before it: something was written since
    // the innermost open object or array began, and the last thing was not a key.
    bool comma_ = false;
    int depth_ = 0;      // objects and arrays open
    size_t used_ = 0;    // bytes in buf_ not yet in out
    char buf_[kBuffer];  // the newest output
};

// An already encoded JSON value, for embedding records in ad-hoc objects.
struct JsonRaw {
    std::string text;
};

// An ad-hoc object (replies, hellos): members may be set in any order and come out
// with their keys in ascending byte order. Setting a key again replaces its value.
class JsonObject {
public:
    JsonObject& set(std::string_view k, std::string_view v);
    JsonObject& set(std::string_view k, const std::string& v) { return set(k, std::string_view(v)); }
    JsonObject& set(std::string_view k, const char* v) { return set(k, std::string_view(v)); }
    JsonObject& set(std::string_view k, int64_t v);
    JsonObject& set(std::string_view k, int v) { return set(k, int64_t(v)); }
    JsonObject& set(std::string_view k, double v);
    JsonObject& set(std::string_view k, bool v);
    JsonObject& set(std::string_view k, const JsonObject& v);
    JsonObject& set(std::string_view k, const JsonRaw& v);
    JsonObject& set(std::string_view k, const boost::json::value& v);
    JsonObject& setNull(std::string_view k);

    void write(JsonOut& w) const;
    // The encoded object; ok (when given) is false if a value could not be encoded.
    std::string encode(bool* ok = nullptr) const;

private:
    struct Member {
        std::string key;
        std::string text;  // the encoded value
        bool ok;           // false when the value could not be encoded
    };
    JsonObject& put(std::string_view k, std::string encoded, bool ok = true);
    std::vector<Member> members_;  // in the order first set
};

// ---- Reading -----------------------------------------------------------------

struct JsonParseOptions {
    // Datagrams and device answers are read the way a generic decoder reads them:
    // every number becomes a double. Typed records keep integer literals as integers
    // so that int64 fields can tell 12 from 12.0 and 1e1.
    bool numbersAsDoubles = false;
};

// Parses text that must hold exactly one JSON value (white space around it allowed).
std::optional<boost::json::value> parseJson(std::string_view text, JsonParseOptions opt = {});

// Reads a large document without building it whole. Depth 0 is the top value, 1 its
// members or elements, and so on; key is the member's key ("" for an array element
// and for the top value).
struct JsonStreamCallbacks {
    // An object or array begins: true to descend into it (its contents are then
    // reported one by one, and leave(depth) follows when it ends), false to receive
    // it whole through value().
    std::function<bool(int depth, std::string_view key, bool isObject)> descend;
    // A value received whole: every scalar, and each container not descended into.
    // It lives only for the call.
    std::function<void(int depth, std::string_view key, const boost::json::value& v)> value;
    std::function<void(int depth)> leave;
};
// Reads one JSON value, by the rules of parseJson, from a source read piece by piece,
// and hands it to the callbacks as it goes, so that memory holds one whole value at
// a time. read(buf, n) puts up to n bytes into buf and returns their count, 0 at the
// end, -1 on a failure. The callbacks may have seen part of the value when the
// result is not Ok.
enum class JsonStreamResult { Ok, NotJson, ReadFailed };
JsonStreamResult streamJson(const std::function<int64_t(char* buf, size_t n)>& read, const JsonStreamCallbacks& cb,
                            JsonParseOptions opt = {});

// Parses the first JSON value of a stream fed piece by piece; whatever follows that
// value is never looked at. Used for request bodies.
class JsonFirstValue {
public:
    explicit JsonFirstValue(JsonParseOptions opt = {});
    ~JsonFirstValue();
    JsonFirstValue(const JsonFirstValue&) = delete;
    JsonFirstValue& operator=(const JsonFirstValue&) = delete;

    // Feeds the next piece. Returns true once the first value is complete (the rest of
    // the input may then be dropped) or has failed (see failed()).
    bool feed(std::string_view piece);
    // Ends the input; returns the value, or nothing when the input held no complete
    // well-formed value.
    std::optional<boost::json::value> finish();
    bool failed() const;

private:
    struct Impl;
    Impl* impl_;
};

// Decodes values into record fields by the reading rules: null leaves a field as it
// is; a value of the wrong JSON type is skipped and noted in `bad`. Loading node.json
// ignores `bad` (everything that fits is taken); request bodies reject the whole body
// when it is set.
struct JsonFieldReader {
    bool bad = false;

    void text(const boost::json::value& v, std::string& out);
    void int64(const boost::json::value& v, int64_t& out);  // integer literals only
    void number(const boost::json::value& v, double& out);  // any JSON number
    void boolean(const boost::json::value& v, bool& out);
    // A list of texts: null makes it absent; a wrong-typed element is skipped.
    void textList(const boost::json::value& v, std::optional<std::vector<std::string>>& out);
    // For each member of object v whose key names one of `fields` (exactly, else
    // without regard to letter case) calls onField(index, value), in document order.
    // A non-object, non-null v is a type error.
    template <class F>
    void object(const boost::json::value& v, std::span<const std::string_view> fields, F&& onField) {
        if (v.is_null()) return;
        if (!v.is_object()) {
            bad = true;
            return;
        }
        for (const auto& kv : v.get_object()) {
            int i = jsonFieldIndex(kv.key(), fields);
            if (i >= 0) onField(i, kv.value());
        }
    }
    static int jsonFieldIndex(std::string_view key, std::span<const std::string_view> fields);
};

// Key comparison of the reading rules: exact, else equal under simple case folding.
bool jsonKeyFoldEqual(std::string_view a, std::string_view b);

// ---- Values of decoded objects, read tolerantly (datagrams, device entries) ------

// The text of the first of the keys whose value is there and not null: the value's
// generic text (strings as they are, numbers as Go prints a float64, objects as
// map[k:v ...], lists as [a b ...]), trimmed; a value whose text is empty or "<nil>"
// counts as absent. "" when none is left.
std::string firstString(const boost::json::object& o, std::initializer_list<std::string_view> keys);
// A JSON number truncated toward zero (ports); anything else, a missing value, and
// numbers outside the 64-bit range are 0.
int64_t jsonIntegerPart(const boost::json::value* v);
