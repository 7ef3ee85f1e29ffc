// Who counts as this machine, and the origins the command line takes: the two checks
// under -api local and -origins that a wrong answer would turn into an open door.
#include <gtest/gtest.h>

#include "access.h"

namespace {

// The machine's own addresses for one test, cleared again after it.
struct OwnAddresses {
    explicit OwnAddresses(std::vector<std::string> ips) { setOwnAddresses(std::move(ips)); }
    ~OwnAddresses() { setOwnAddresses({}); }
};

TEST(Access, HostNamesThisMachine) {
    OwnAddresses own({"10.0.0.5", "192.168.1.7"});
    struct Case {
        const char* host;
        bool mine;
    } cases[] = {
        {"localhost", true},
        {"localhost:8090", true},
        {"LocalHost:8090", true},
        {"localhost.:8090", true},
        {"app.localhost:8090", true},
        {"127.0.0.1:8090", true},
        {"127.9.8.7", true},
        {"[::1]:8090", true},
        {"[::1]", true},
        {"10.0.0.5:8090", true},
        {"192.168.1.7:1", true},
        {"10.0.0.5.:8090", true},  // a final dot is allowed after an address as after a name
        {"localhost:", true},  // an empty port is still this machine's default one
        // DNS rebinding: any other name, even one that resolves here.
        {"evil.example:8090", false},
        {"localhost.evil.example:8090", false},
        {"evillocalhost:8090", false},
        {".localhost", false},
        {"10.0.0.6:8090", false},
        {"[fe80::1]:8090", false},
        // Other spellings of an address are not taken for it.
        {"127.1:8090", false},
        {"0x7f.0.0.1:8090", false},
        {"010.0.0.5:8090", false},
        {"0.0.0.0:8090", false},
        {"127.0.0.1.5:8090", false},
        {"127.0.0:8090", false},
        {"127.0.0.256:8090", false},
        {"localhost:80x", false},
        {"localhost:8090:1", false},
        {"[::1]x", false},
        {"[::1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostNamesThisMachine(c.host), c.mine);
    }
}

TEST(Access, CallerFromThisMachine) {
    {
        OwnAddresses own({"10.0.0.5"});
        EXPECT_TRUE(isThisMachine("127.0.0.1"));
        EXPECT_TRUE(isThisMachine("127.0.0.53"));
        EXPECT_TRUE(isThisMachine("10.0.0.5"));
        EXPECT_FALSE(isThisMachine("10.0.0.6"));
        EXPECT_FALSE(isThisMachine("128.0.0.1"));
        EXPECT_FALSE(isThisMachine(""));
        EXPECT_FALSE(isThisMachine("127.0.0.1.2"));
        EXPECT_FALSE(isThisMachine("10.0.0.5.1"));
    }
    // A new listing replaces the old one: an address given up is no longer ours.
    OwnAddresses moved({"10.0.0.9"});
    EXPECT_FALSE(isThisMachine("10.0.0.5"));
    EXPECT_TRUE(isThisMachine("10.0.0.9"));
}

TEST(Access, OriginsAreTakenInTheFormBrowsersSend) {
    struct Case {
        const char* text;
        const char* origin;  // nullptr: refused
    } cases[] = {
        {"https://app.example.com", "https://app.example.com"},
        {"HTTPS://App.Example.COM/", "https://app.example.com"},
        {"https://app.example.com:443", "https://app.example.com"},
        {"http://app.example.com:80", "http://app.example.com"},
        {"http://app.example.com:443", "http://app.example.com:443"},
        {"https://app.example.com:08443", "https://app.example.com:8443"},
        {"http://192.168.1.7:8090", "http://192.168.1.7:8090"},
        {"http://[fe80::1]:3000", "http://[fe80::1]:3000"},
        {"app.example.com", nullptr},
        {"ftp://app.example.com", nullptr},
        {"https://", nullptr},
        {"https://app.example.com/chat", nullptr},
        {"https://app.example.com?x", nullptr},
        {"https://user@app.example.com", nullptr},
        {"https://*.example.com", nullptr},
        {"https://app.example.com:", nullptr},
        {"https://app.example.com:65536", nullptr},
        {"https://app.example.com:8443x", nullptr},
        {"https://[fe80::1", nullptr},
        {"https://[]", nullptr},
        {"https://例子.cn", nullptr},  // browsers send the punycode form
        {"null", nullptr},
        {"*", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        bool ok = normalizeOrigin(c.text, out);
        ASSERT_EQ(ok, c.origin != nullptr);
        if (ok) {
            EXPECT_EQ(out, c.origin);
        }
    }
}

}  // namespace
