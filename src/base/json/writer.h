// base/json — the one way the system prints JSON.
// Compact form: no blanks at all. Pretty form: 2-space indentation, `"key": value`, empty object
// `{}` and empty array `[]`, no final line feed. Strings: `"` and `\` escaped, control characters as
// \n \t \r \b \f or \u00XX, everything else (non-ASCII included) as UTF-8; bytes that are not UTF-8
// are written as U+FFFD so the output always reads back. Numbers: integers as integers; a double in
// the shortest form that reads back to the same double, with ".0" when integral, in exponent form
// ("1e20", "1.5e-7") below 1e-5 and from 1e16 on; a float in its own shortest 32-bit form (0.85f
// prints 0.85); NaN and infinities as null.
//
// Depth: a value nested deeper than the reader accepts (kMaxWriteDepth arrays and objects) could
// never be read back, and printing one that a program built 100,000 levels deep would exhaust the
// stack. The writers refuse it by throwing DepthError before going deeper; json::try_dump and
// json::try_write (json.h) turn that into an error for values that come from outside.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvor::base::json {

// The deepest nesting of arrays and objects the writers accept: the reader's own limit.
inline constexpr unsigned kMaxWriteDepth = 127;

// Thrown by the writers for a value nested deeper than kMaxWriteDepth.
class DepthError : public std::runtime_error {
public:
    DepthError();
};

// Receives one value as a sequence of calls; prints text or builds an nlohmann::ordered_json.
class Writer {
public:
    virtual ~Writer() = default;

    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void signed_integer(std::int64_t value) = 0;
    virtual void unsigned_integer(std::uint64_t value) = 0;
    virtual void number(double value) = 0;
    virtual void number(float value) = 0;
    virtual void string(std::string_view value) = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view key) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    // A free-form value, its objects in ascending key order.
    virtual void value(const nlohmann::json& value) = 0;

    // Where a writer of text stands, between the items of an open container: enough for
    // TextWriter::inside to write the next items elsewhere (on another thread) as this writer would.
    struct TextAt {
        bool pretty = false;
        std::size_t depth = 0;   // the open containers
        bool has_items = false;  // the innermost holds an item already
    };
    // None for writers that do not print text, and for a writer that is not between items.
    virtual std::optional<TextAt> text_at() const { return std::nullopt; }
    // Items written elsewhere from text_at() (by TextWriter::inside), as the next items of the open
    // container. Only for a writer that gave a text_at.
    virtual void take_items(std::string_view) {}

    template <std::integral I>
    void integer(I value) {
        if constexpr (std::is_signed_v<I>) {
            signed_integer(value);
        } else {
            unsigned_integer(value);
        }
    }
};

// Appends JSON text to a string.
class TextWriter final : public Writer {
public:
    enum class Style { compact, pretty };
    explicit TextWriter(std::string& out, Style style = Style::compact) : out_(out), pretty_(style == Style::pretty) {}
    // A writer of the next items of a container another writer has open at `at`: what it appends is
    // what that writer would append for the same items.
    static TextWriter inside(std::string& out, const TextAt& at);

    void null() override;
    void boolean(bool value) override;
    void signed_integer(std::int64_t value) override;
    void unsigned_integer(std::uint64_t value) override;
    void number(double value) override;
    void number(float value) override;
    void string(std::string_view value) override;
    void begin_object() override;
    void key(std::string_view key) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void value(const nlohmann::json& value) override;
    // Values already written as compact text, comma-separated (none when empty), as the next items of
    // the open container: a compact writer's own earlier output, kept and written again as it was.
    void raw_items(std::string_view items);
    std::optional<TextAt> text_at() const override;
    void take_items(std::string_view items) override;
    // As take_items, for items written out by someone else: the container now holds an item when
    // `any`.
    void took_items(bool any);

private:
    // Whether each open container holds an item yet, a bit per container: a writer is made for
    // every small value printed, and never allocates for this.
    class OpenContainers {
    public:
        std::size_t size() const { return depth_; }
        bool empty() const { return depth_ == 0; }
        bool back() const { return ((bits_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1U) != 0; }
        void set_back(bool has_items) {
            const std::uint64_t bit = std::uint64_t{1} << ((depth_ - 1) % 64);
            std::uint64_t& word = bits_[(depth_ - 1) / 64];
            word = has_items ? (word | bit) : (word & ~bit);
        }
        void push(bool has_items) {  // the caller keeps the depth within kMaxWriteDepth
            ++depth_;
            set_back(has_items);
        }
        void pop() { --depth_; }

    private:
        std::uint64_t bits_[(kMaxWriteDepth + 63) / 64] = {};
        unsigned depth_ = 0;
    };

    void before_value();
    void separate();
    void close(char bracket);

    void open(char bracket);

    std::string& out_;
    bool pretty_;
    bool after_key_ = false;
    OpenContainers has_items_;
};

// Builds an nlohmann::ordered_json (records keep their declared key order). A float is stored as
// the double nearest to its shortest decimal form, so it prints as the float would.
class TreeWriter final : public Writer {
public:
    explicit TreeWriter(nlohmann::ordered_json& root);
    ~TreeWriter() override;

    void null() override;
    void boolean(bool value) override;
    void signed_integer(std::int64_t value) override;
    void unsigned_integer(std::uint64_t value) override;
    void number(double value) override;
    void number(float value) override;
    void string(std::string_view value) override;
    void begin_object() override;
    void key(std::string_view key) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void value(const nlohmann::json& value) override;

private:
    nlohmann::ordered_json& slot();

    nlohmann::ordered_json& root_;
    std::vector<nlohmann::ordered_json*> open_;
    std::string key_;
};

// Appends `value` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view value);
// Appends the number forms described above ("null" when not finite).
void append_number(std::string& out, double value);
void append_number(std::string& out, float value);

// The double whose shortest form is the float's own shortest form (0.7f -> 0.7, not
// 0.699999988079071). Put 32-bit floats into free-form values through this; a plain
// `nlohmann::json(double(f))` keeps the widened digits.
double float32_number(float value);

// Sends an ordered value (as to_value builds it) through a Writer, keeping its key order.
void write_ordered(Writer& w, const nlohmann::ordered_json& value);

}  // namespace zelvor::base::json
