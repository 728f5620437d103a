// PAM result codes and texts as they reach the audit records, and the environment list's ownership.
// The transaction itself runs against real PAM stacks in tests/pam/.
#include "pam/pam_auth.hpp"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orxd {
namespace {

TEST(MapPamCode, KeepsDocumentedCodesAndTurnsTheRestIntoAbort)
{
    struct Case {
        int raw;
        int mapped;
    };
    const Case cases[] = {
        {PAM_SUCCESS, PAM_SUCCESS},
        {PAM_OPEN_ERR, PAM_OPEN_ERR},
        {PAM_AUTH_ERR, PAM_AUTH_ERR},
        {PAM_CRED_ERR, PAM_CRED_ERR},  // 17, last of the first run
        {PAM_NO_MODULE_DATA, PAM_ABORT},  // 18
        {PAM_CONV_ERR, PAM_CONV_ERR},  // 19
        {PAM_AUTHTOK_DISABLE_AGING, PAM_AUTHTOK_DISABLE_AGING},  // 23
        {PAM_TRY_AGAIN, PAM_ABORT},  // 24
        {PAM_IGNORE, PAM_ABORT},  // 25
        {PAM_ABORT, PAM_ABORT},
        {PAM_AUTHTOK_EXPIRED, PAM_AUTHTOK_EXPIRED},
        {PAM_INCOMPLETE, PAM_INCOMPLETE},  // 31
        {32, PAM_ABORT},
        {1000, PAM_ABORT},
        {INT_MAX, PAM_ABORT},
        {-1, PAM_ABORT},
        {INT_MIN, PAM_ABORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "raw " << c.raw);
        EXPECT_EQ(map_pam_code(c.raw), c.mapped);
    }
    for (int raw = 1; raw <= 31; ++raw) {
        const bool kept = raw != 18 && raw != 24 && raw != 25;
        EXPECT_EQ(map_pam_code(raw), kept ? raw : PAM_ABORT) << "raw " << raw;
    }
}

TEST(PamReason, IsTheMessageOrTheCodeInAngleBrackets)
{
    EXPECT_EQ(pam_reason({PAM_AUTH_ERR, "Authentication failure"}), "Authentication failure");
    EXPECT_EQ(pam_reason({PAM_AUTH_ERR, ""}), "<7>");
    EXPECT_EQ(pam_reason({PAM_ABORT, "", true}), "<26>");
}

// pam_strerror's text cannot be steered from a module, so the cases where it is unusable are fed directly.
TEST(PamErrorText, DropsMissingOrMalformedTexts)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"Authentication failure", "Authentication failure"},
        {"\xc3\xa9" "chec d'authentification", "\xc3\xa9" "chec d'authentification"},
        {"\xe8\xaa\x8d\xe8\xa8\xbc\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc", "\xe8\xaa\x8d\xe8\xa8\xbc\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc"},
        {"Latin-1 \xe9", ""},         // ISO 8859-1 e-acute
        {"truncated \xe2\x82", ""},   // sequence cut short
        {"\xc0\xaf overlong", ""},    // overlong encoding of '/'
        {"\xed\xa0\x80 surrogate", ""},
        {"\xff", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        const std::string message = pam_error_text(c.text);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(pam_reason({PAM_AUTH_ERR, message}), *c.message != '\0' ? std::string(c.message) : "<7>");
    }
}

char** env_list(const std::vector<std::string>& entries)
{
    auto** list = static_cast<char**>(std::calloc(entries.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        list[i] = strdup(entries[i].c_str());
    }
    return list;
}

TEST(PamEnv, CountsUpToTheTerminatorAndKeepsOrder)
{
    const std::vector<std::string> entries{"TACPLUS_AUTH=1", "HOMEDIR=/home/admin", "EMPTY="};
    PamEnv env(env_list(entries));
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0], "TACPLUS_AUTH=1");
    EXPECT_EQ(env[2], "EMPTY=");
    EXPECT_EQ(env.to_vector(), entries);

    EXPECT_EQ(PamEnv(env_list({})).size(), 0u);
    EXPECT_TRUE(PamEnv(nullptr).empty());
}

// Ownership moves with the list; the sanitizer build catches a double free or a leak here.
TEST(PamEnv, MovesOwnershipAndReleasesTheListItReplaces)
{
    PamEnv stored(env_list({"OLD=1"}));
    PamEnv fresh(env_list({"A=1", "B=2"}));
    stored = std::move(fresh);
    EXPECT_EQ(stored.to_vector(), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_TRUE(fresh.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified

    PamEnv taken(std::move(stored));
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(stored.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace orxd
