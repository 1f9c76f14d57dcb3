#include "core/security/provider.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/util/sha256.h"

namespace zelvor::core::security {
namespace {

struct RedactionCase {
    std::string_view input;
    std::string_view output;
};

TEST(DefaultSecurityProvider, RedactionTable) {
    auto provider = DefaultSecurityProvider::with_config({});
    const RedactionCase cases[] = {
        {"", ""},
        {"nothing to see here", "nothing to see here"},
        {"ssn 123-45-6789.", "ssn [REDACTED:SSN]."},
        {"released 2024-01-15", "released 2024-01-15"},
        {"card 1234-5678-9012-3456 ok", "card [REDACTED:CC] ok"},
        {"card 1234 5678 9012 3456", "card [REDACTED:CC]"},
        {"1234567890123456", "123456[REDACTED:PHONE]"},
        {"phone5551234567", "phone[REDACTED:PHONE]"},
        {"call 1-555-123-4567", "call 1-[REDACTED:PHONE]"},
        {"call +1 (555) 123-4567 now", "call [REDACTED:PHONE] now"},
        {"call 555.123.4567", "call [REDACTED:PHONE]"},
        {"mail john.doe+x@example.co.uk today", "mail [REDACTED:EMAIL] today"},
        {"key sk-abcdefghijklmnopqrstuvwx1234", "key [REDACTED:API_KEY]"},
        {"key pk_ABCDEFGHIJKLMNOPQRST", "key [REDACTED:API_KEY]"},
        {"key sk-short", "key sk-short"},
        {"aws AKIAIOSFODNN7EXAMPLE", "aws [REDACTED:AWS_KEY]"},
        {"gh ghp_0123456789abcdefghijklmnopqrstuvwxyz", "gh [REDACTED:GITHUB_TOKEN]"},
        // the phone pattern runs first and takes a trailing run of ten digits
        {"gh ghp_abcdefghijklmnopqrstuvwxyz0123456789", "gh ghp_abcdefghijklmnopqrstuvwxyz[REDACTED:PHONE]"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x end", "jwt [REDACTED:JWT] end"},
        {"two 123-45-6789 987-65-4321", "two [REDACTED:SSN] [REDACTED:SSN]"},
        // Unicode digits, spaces and word boundaries
        {"رقم ١٢٣-٤٥-٦٧٨٩", "رقم [REDACTED:SSN]"},
        {"card 1234\u30005678\u30009012\u30003456", "card [REDACTED:CC]"},
        {"é123-45-6789", "é123-45-6789"},
        {"123-45-6789é", "123-45-6789é"},
        {"ï@example.com", "ï@example.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(provider->sanitize_output(c.input), c.output) << c.input;
    }
}

TEST(DefaultSecurityProvider, TaintRecordsHoldDigestsOnly) {
    auto provider = DefaultSecurityProvider::with_config({});
    provider->taint_input("");
    provider->taint_input("nothing");
    EXPECT_TRUE(provider->taint_records().empty());
    provider->taint_input("ssn 123-45-6789");
    provider->taint_input("again 123-45-6789");
    EXPECT_EQ(provider->taint_records(),
              (std::set<std::string>{"ssn:" + base::util::sha256_hex("123-45-6789")}));
    provider->wipe();
    provider->taint_input("1234567890123456");
    EXPECT_EQ(provider->taint_records(),
              (std::set<std::string>{"phone:" + base::util::sha256_hex("7890123456"),
                                     "credit_card:" + base::util::sha256_hex("1234567890123456")}));
    for (const auto& r : provider->taint_records()) EXPECT_EQ(r.find("123456789"), std::string::npos);
}

TEST(DefaultSecurityProvider, Switches) {
    DefaultSecurityConfig config;
    config.enable_output_sanitization = false;
    config.enable_taint_tracking = false;
    auto provider = DefaultSecurityProvider::with_config(std::move(config));
    EXPECT_EQ(provider->sanitize_output("ssn 123-45-6789"), "ssn 123-45-6789");
    provider->taint_input("ssn 123-45-6789");
    EXPECT_TRUE(provider->taint_records().empty());
    provider->wipe();
    EXPECT_EQ(provider->injection_pattern_count(), 6u);
}

TEST(DefaultSecurityProvider, CustomPatterns) {
    base::log::CaptureSink sink;
    DefaultSecurityConfig config;
    config.custom_patterns.push_back(SensitivePattern::custom("broken", "(", "X"));
    config.custom_patterns.push_back(SensitivePattern::custom("ticket", "TICKET-(?P<num>\\d+)", "T:$num:$1:$$:${9}"));
    config.custom_patterns.push_back(SensitivePattern::custom("ssn", "secret", "REDACTED:SSN"));
    auto provider = DefaultSecurityProvider::with_config(std::move(config));
    ASSERT_EQ(provider->patterns().size(), 10u);
    EXPECT_EQ(provider->sanitize_output("TICKET-42 secret"), "[T:42:42:$:] [REDACTED:SSN]");
    int warnings = 0;
    for (const auto& e : sink.events()) {
        if (e.target == "zelvor_code_core::security::default" &&
            e.message.starts_with("Skipping invalid custom security pattern 'broken': ")) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
    provider->taint_input("TICKET-7");
    EXPECT_EQ(provider->taint_records(), (std::set<std::string>{"ticket:" + base::util::sha256_hex("TICKET-7")}));
}

// Text of every kind of value, with the separators a phone or card number may hold.
const std::string_view kStreamedTexts[] = {
    "ssn 123-45-6789 and card 1234 5678 9012 3456 then\n",
    "call +1 (555) 123-4567 or 555 123 4567 now",
    "mail john.doe+x@example.co.uk key sk-abcdefghijklmnopqrstuvwx1234 aws AKIAIOSFODNN7EXAMPLE",
    "gh ghp_0123456789abcdefghijklmnopqrstuvwxyz jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x end ",
    "digits\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669 \u00a0and 4111\t1111\t1111\t1111",
    "word123-45-6789 is no ssn, nor is 2024-01-15; 12 345 678 9012 3456",
};
const std::string_view kRawValues[] = {"123-45-6789", "1234 5678 9012 3456", "(555) 123-4567", "555 123 4567",
                                       "john.doe+x@example.co.uk", "sk-abcdefghijklmnopqrstuvwx1234",
                                       "AKIAIOSFODNN7EXAMPLE", "ghp_0123456789abcdefghijklmnopqrstuvwxyz",
                                       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x", "4111\t1111\t1111\t1111"};

// The pieces a stream of `text` cut at `cuts` hands on, joined.
std::string streamed(const std::shared_ptr<DefaultSecurityProvider>& provider, std::string_view text,
                     const std::vector<std::size_t>& cuts) {
    StreamRedactor redactor(provider);
    std::string out;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        out += redactor.push(text.substr(at, cut - at));
        at = cut;
    }
    out += redactor.push(text.substr(at));
    return out + redactor.finish();
}

TEST(StreamRedactor, AValueSplitAtAnyPlaceIsRedactedAsInTheWholeText) {
    auto provider = DefaultSecurityProvider::with_config({});
    for (std::string_view text : kStreamedTexts) {
        const std::string whole = provider->sanitize_output(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(std::string(text) + " cut at " + std::to_string(cut));
            EXPECT_EQ(streamed(provider, text, {cut}), whole);
        }
        // Every byte a piece of its own, and every cut at once in threes.
        std::vector<std::size_t> bytes, threes;
        for (std::size_t i = 1; i < text.size(); ++i) bytes.push_back(i);
        for (std::size_t i = 3; i < text.size(); i += 3) threes.push_back(i);
        EXPECT_EQ(streamed(provider, text, bytes), whole);
        EXPECT_EQ(streamed(provider, text, threes), whole);
    }
    // (The last text holds look-alikes that are no values.)
    for (std::string_view raw : kRawValues) {
        for (std::size_t i = 0; i + 1 < std::size(kStreamedTexts); ++i) {
            EXPECT_EQ(provider->sanitize_output(kStreamedTexts[i]).find(raw), std::string::npos) << raw;
        }
    }
}

TEST(StreamRedactor, HoldsBackOnlyWhatAValueCouldStillRunInto) {
    auto provider = DefaultSecurityProvider::with_config({});
    StreamRedactor redactor(provider);
    EXPECT_EQ(redactor.push("Reading the file now, "), "Reading the file now, ");
    EXPECT_EQ(redactor.push("the key is sk-abc"), "the key is ");
    EXPECT_EQ(redactor.push("defghijklmnopqrstuvwx1234"), "");
    EXPECT_EQ(redactor.push(" and"), "[REDACTED:API_KEY] ");
    // Digits before and after a space may be one phone number: both sides wait.
    EXPECT_EQ(redactor.push(" call 555 "), "and call ");
    EXPECT_EQ(redactor.push("123 4567\nbye"), "[REDACTED:PHONE]\n");
    EXPECT_EQ(redactor.finish(), "bye");
    EXPECT_EQ(redactor.finish(), "");
}

TEST(StreamRedactor, ProvidersThatCannotTellHoldEverythingToTheEnd) {
    DefaultSecurityConfig config;
    config.custom_patterns.push_back(SensitivePattern::custom("phrase", "open sesame", "PHRASE"));
    auto custom = DefaultSecurityProvider::with_config(std::move(config));
    const std::string text = "say open sesame twice: open sesame";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        StreamRedactor redactor(custom);
        EXPECT_EQ(redactor.push(text.substr(0, cut)), "");
        EXPECT_EQ(redactor.push(text.substr(cut)), "");
        EXPECT_EQ(redactor.finish(), "say [PHRASE] twice: [PHRASE]");
    }
    // With redaction off nothing is held.
    DefaultSecurityConfig off;
    off.enable_output_sanitization = false;
    StreamRedactor plain(DefaultSecurityProvider::with_config(std::move(off)));
    EXPECT_EQ(plain.push("ssn 123-"), "ssn 123-");
    EXPECT_EQ(plain.finish(), "");
}

TEST(SensitivePattern, BuiltInThatDoesNotCompileIsAProgrammingError) {
    EXPECT_THROW(SensitivePattern::built_in("x", "(", "X"), std::logic_error);
}

}  // namespace
}  // namespace zelvor::core::security
