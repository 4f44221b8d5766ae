// What relayctl knows a line by: one key per device (its real path) and one
// per address of a network line, whatever the spelling.

#include "relayctl/line_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace relayctl;
namespace fs = std::filesystem;

namespace {

// Host names answered without a resolver: the tests send nothing anywhere.
std::optional<std::vector<std::string>> fakeLookup(const std::string& host, const std::string& port,
                                                   std::string& error)
{
    // Returns keys already in "net:" form. The IPv6 key is listed first, yet the expected row has
    // the IPv4 key first, so the order is set by lineKeys, not by the lookup.
    if (host == "bench.example")
        return std::vector<std::string>{"net:[2001:db8::7]:" + port, "net:192.0.2.7:" + port};
    if (host == "twice.example")
        return std::vector<std::string>{"net:192.0.2.8:" + port, "net:192.0.2.8:" + port};
    if (host == "empty.example")
        return std::vector<std::string>{};
    // Literal addresses go to the real lookUpHost, so those rows test its handling of each
    // spelling. IPv6 hosts arrive without their brackets, so lineKeys strips them before the
    // lookup.
    if (host == "127.0.0.1" || host == "::1" || host == "0:0:0:0:0:0:0:1"
        || host == "::ffff:127.0.0.1" || host == "2001:DB8::1")
        return lookUpHost(host, port, error);
    // This message is what the host_not_found row looks for.
    error = "host " + host + " not found";
    return std::nullopt;
}

struct KeyCase {
    std::string name;
    std::string port;
    std::vector<std::string> keys; // empty: refused
    // Matched as a substring, so a row pins only the distinctive part of the message.
    std::string error; // a piece of the reason when refused
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetworkKeys : public ::testing::TestWithParam<KeyCase> { };

TEST_P(NetworkKeys, NameTheLineNotItsSpelling)
{
    const KeyCase& c = GetParam();
    std::string error;
    // Every row, including refused ones, must parse as a port name; the refusals under test come
    // from lineKeys.
    const auto parsed = parsePortName(c.port, error);
    ASSERT_TRUE(parsed) << error;
    // The lookup is injected as the third argument; without it the real resolver is used.
    const auto keys = lineKeys(*parsed, error, fakeLookup);
    if (c.keys.empty()) {
        EXPECT_FALSE(keys);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
        ASSERT_TRUE(keys) << error;
        EXPECT_EQ(*keys, c.keys);
    }
}

// Scheme case and the choice between tcp and rfc2217 do not change the key, so the same address
// and port is one line. IPv6 keys are bracketed and lowercase, and a written-out or IPv4-mapped
// form collapses to its short form. A host whose lookup returns one address twice gives one key.
// Port 0, a port with a leading zero, IPv6 without brackets and an empty host are refused.
INSTANTIATE_TEST_SUITE_P(
    Ports, NetworkKeys,
    ::testing::Values(
        KeyCase{"ipv4_address", "tcp://127.0.0.1:5000", {"net:127.0.0.1:5000"}, ""},
        KeyCase{"scheme_in_capitals", "TCP://127.0.0.1:5000", {"net:127.0.0.1:5000"}, ""},
        KeyCase{"rfc2217_to_the_same_port", "rfc2217://127.0.0.1:5000", {"net:127.0.0.1:5000"}, ""},
        KeyCase{"ipv6_loopback", "tcp://[::1]:5000", {"net:[::1]:5000"}, ""},
        KeyCase{"ipv6_written_out", "tcp://[0:0:0:0:0:0:0:1]:5000", {"net:[::1]:5000"}, ""},
        KeyCase{"ipv6_capitals", "tcp://[2001:DB8::1]:7", {"net:[2001:db8::1]:7"}, ""},
        KeyCase{"ipv4_mapped_ipv6", "tcp://[::ffff:127.0.0.1]:5000", {"net:127.0.0.1:5000"}, ""},
        KeyCase{"name_of_two_addresses",
                "tcp://bench.example:4001",
                {"net:192.0.2.7:4001", "net:[2001:db8::7]:4001"},
                ""},
        KeyCase{"address_given_twice_counts_once",
                "rfc2217://twice.example:4001",
                {"net:192.0.2.8:4001"},
                ""},
        KeyCase{"host_not_found", "tcp://nohost.example:4001", {}, "host nohost.example not found"},
        KeyCase{"host_without_address", "tcp://empty.example:4001", {}, "has no address"},
        KeyCase{"port_zero", "tcp://127.0.0.1:0", {}, "port must be a number"},
        KeyCase{"port_with_leading_zero", "tcp://127.0.0.1:05000", {}, "port must be a number"},
        KeyCase{"ipv6_without_brackets", "tcp://fe80::1:5000", {}, "brackets"},
        KeyCase{"no_host", "tcp://:5000", {}, "no host"}),
    [](const auto& info) { return info.param.name; });

TEST(NetworkKeysResolved, LocalhostSharesItsKeyWith127001)
{
    std::string error;
    const auto byName = lineKeys(*parsePortName("tcp://localhost:4001", error), error);
    ASSERT_TRUE(byName) << error;
    const auto byAddress = lineKeys(*parsePortName("tcp://127.0.0.1:4001", error), error);
    ASSERT_TRUE(byAddress) << error;
    ASSERT_EQ(byAddress->size(), 1u);
    EXPECT_NE(std::find(byName->begin(), byName->end(), byAddress->front()), byName->end())
        << "localhost and 127.0.0.1 share no key";
}

// ---- devices ----------------------------------------------------------------------

class DeviceKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-keys-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside the string's buffer and creates the
        // directory, or returns null on failure.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Canonical form resolves any symlinks in the temp path, so expected keys equal the real
        // paths lineKeys produces.
        m_dir = fs::canonical(pattern).string();
        std::ofstream(m_dir + "/ttyUSB9") << "";
        fs::create_symlink(m_dir + "/ttyUSB9", m_dir + "/by-id-adapter");
        // A relative link pointing to the absolute link tests a chain of two links resolved
        // relative to the link's own folder.
        fs::create_symlink("by-id-adapter", m_dir + "/second-link");
    }
    void TearDown() override
    {
        ::unsetenv("RELAYBENCH_COM3");
        fs::remove_all(m_dir);
    }
    std::vector<std::string> keysOf(const std::string& text)
    {
        std::string error;
        const auto port = parsePortName(text, error);
        EXPECT_TRUE(port) << error;
        // Keys use the real resolver. A failure fails the expectations and yields an empty vector
        // rather than throwing.
        const auto keys = port ? lineKeys(*port, error) : std::nullopt;
        EXPECT_TRUE(keys) << error;
        return keys.value_or(std::vector<std::string>{});
    }
    std::string m_dir;
};

TEST_F(DeviceKeys, ASymlinkAndItsTargetAreOneLine)
{
    // The key is the target's real path, so every spelling below must collapse to it.
    const std::vector<std::string> target{"device:" + m_dir + "/ttyUSB9"};
    EXPECT_EQ(keysOf(m_dir + "/ttyUSB9"), target);
    EXPECT_EQ(keysOf(m_dir + "/by-id-adapter"), target);
    EXPECT_EQ(keysOf(m_dir + "/second-link"), target);
    // A ".." detour through the parent folder must also reduce to the same path.
    EXPECT_EQ(keysOf(m_dir + "/../" + fs::path(m_dir).filename().string() + "/ttyUSB9"), target);
    ::setenv("RELAYBENCH_COM3", (m_dir + "/by-id-adapter").c_str(), 1);
    // With the variable set, COM3 is keyed as the path it names, followed through the link.
    EXPECT_EQ(keysOf("COM3"), target);
}

TEST_F(DeviceKeys, ACom3NamingANetworkLineIsThatLine)
{
    ::setenv("RELAYBENCH_COM3", "tcp://[::ffff:127.0.0.1]:4001", 1);
    // A COM name mapped to a URL is keyed as a network line, and the mapped address becomes plain
    // IPv4.
    EXPECT_EQ(keysOf("COM3"), (std::vector<std::string>{"net:127.0.0.1:4001"}));
}

TEST_F(DeviceKeys, AnotherSchemeIsAPathToTheLibraryAndHere)
{
    // The library opens "ssh://h:1" as a (missing) device in the current folder.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The key is the current folder joined with the text, even though no such file exists.
    EXPECT_EQ(keysOf("ssh://h:1"),
              (std::vector<std::string>{"device:" + std::string(cwd) + "/ssh://h:1"}));
}

} // namespace
