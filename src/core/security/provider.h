// core/security — SecurityProvider and DefaultSecurityProvider: keeps sensitive values out of the
// text the agent passes on. Output text has every match of eight built-in patterns (social
// security and card numbers, e-mail addresses, phone numbers, API keys, cloud access keys,
// repository tokens, JWTs) and of any custom patterns replaced by a bracketed label such as
// [REDACTED:SSN]; input text leaves taint records "name:sha256-of-value", never the value.
// The built-in patterns are Unicode-aware: digits, white space and word boundaries follow the
// Unicode classes, not only ASCII.
// Also held (and consulted by nothing yet): six prompt-injection patterns.
// Uses: RE2 and ICU (in the source file only), base/util (SHA-256), base/log.
#pragma once
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zelvor::core::security {

class SecurityProvider {
public:
    virtual ~SecurityProvider() = default;
    virtual void taint_input(std::string_view text) = 0;
    virtual std::string sanitize_output(std::string_view text) const = 0;
    virtual void wipe() = 0;
    virtual void register_hooks() = 0;
    virtual void reserved_operation() = 0;

    // For text that arrives in pieces: the length of the longest prefix of `text` that
    // sanitize_output can take on its own, giving what it would give for that part of any longer
    // text (no sensitive value can run across its end). Places before `from` are known not to be
    // such an end. The default, 0, has such text held back until its stream ends.
    virtual std::size_t stream_cut(std::string_view text, std::size_t from) const {
        (void)text;
        (void)from;
        return 0;
    }
};

// Redacts text that arrives in pieces (a model's streamed answer, a command's live output), so that
// what it hands on holds no sensitive value, one split across two pieces included, and all of it
// together reads as the provider's redaction of the whole text. Only the text after the last place
// no value can run across is held back. Not thread-safe: one per stream.
class StreamRedactor {
public:
    explicit StreamRedactor(std::shared_ptr<const SecurityProvider> provider) : provider_(std::move(provider)) {}

    // What of the text so far can be handed on now, redacted (often empty).
    std::string push(std::string_view piece);
    // The rest, redacted, once the stream has ended.
    std::string finish();

private:
    std::shared_ptr<const SecurityProvider> provider_;
    std::string held_;
};

// One named expression and the label that replaces its matches (without brackets).
class SensitivePattern {
public:
    // A built-in pattern: one that does not compile is a programming error (std::logic_error
    // "Invalid built-in regex pattern").
    static SensitivePattern built_in(std::string name, std::string pattern, std::string replacement);
    // A pattern from configuration, compiled only when a provider is built from it.
    static SensitivePattern custom(std::string name, std::string pattern, std::string replacement);

    const std::string& name() const { return name_; }
    const std::string& pattern() const { return pattern_; }
    const std::string& replacement() const { return replacement_; }

private:
    friend class DefaultSecurityProvider;
    SensitivePattern() = default;

    std::string name_;
    std::string pattern_;
    std::string replacement_;
    // Built-in patterns emulate Unicode word boundaries around their core, group 1.
    bool leading_boundary_ = false;
    bool trailing_boundary_ = false;
    std::shared_ptr<const re2::RE2> regex_;
};

struct DefaultSecurityConfig {
    std::vector<SensitivePattern> custom_patterns;  // applied after the built-in ones, in order
    bool enable_taint_tracking = true;
    bool enable_output_sanitization = true;
    bool enable_injection_detection = true;  // read by nothing yet
};

class DefaultSecurityProvider final : public SecurityProvider {
public:
    // A custom pattern that does not compile is skipped with a warning.
    static std::shared_ptr<DefaultSecurityProvider> with_config(DefaultSecurityConfig config);

    void taint_input(std::string_view text) override;
    std::string sanitize_output(std::string_view text) const override;
    void wipe() override;
    void register_hooks() override {}
    void reserved_operation() override {}
    // Without custom patterns (whose reach is unknown), at an ASCII white-space character that no
    // built-in pattern can span: none holds white space, except the single separators inside phone
    // and card numbers, which sit between digits (or a parenthesis).
    std::size_t stream_cut(std::string_view text, std::size_t from) const override;

    const std::vector<SensitivePattern>& patterns() const { return patterns_; }
    std::size_t injection_pattern_count() const { return injection_patterns_.size(); }
    std::set<std::string> taint_records() const;

    explicit DefaultSecurityProvider(DefaultSecurityConfig config);

private:
    DefaultSecurityConfig config_;
    std::vector<SensitivePattern> patterns_;
    std::vector<std::shared_ptr<const re2::RE2>> injection_patterns_;
    mutable std::shared_mutex taint_mutex_;
    std::set<std::string> taint_records_;
};

}  // namespace zelvor::core::security
