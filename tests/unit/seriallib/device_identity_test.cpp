// What identifies a device behind a bare node (/dev/ttyUSB0), read from a
// sysfs tree the test builds: the library opens such a node again after a
// hang-up only when it gives the same identity.
#include "seriallib/device_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

// The name the port's messages lead with, which each library defines.
extern "C" const char kSerialPortName[] = "TEST";

namespace {

namespace fs = std::filesystem;

struct IdentityCase {
    const char* name;
    unsigned major, minor;
    // The tty's device under devices/, and the attribute files above it
    // (path under devices/ -> content).
    const char* ttyDevice; // "" when sysfs knows no device of the node
    std::map<std::string, std::string> files;
    const char* identity; // "" when the node has none
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kAdapter = "pci0000:00/0000:00:14.0/usb1/1-1";

const IdentityCase kCases[] = {
    {"usb_serial_with_serial_number",
     188,
     0,
     "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0",
     {{kAdapter + "/idVendor", "0403\n"},
      {kAdapter + "/idProduct", "6001\n"},
      {kAdapter + "/serial", "A50285BI\n"}},
     "usb 0403:6001 serial A50285BI interface 1.0"},
    {"second_port_of_the_same_adapter",
     188,
     1,
     "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.1/ttyUSB1",
     {{kAdapter + "/idVendor", "0403\n"},
      {kAdapter + "/idProduct", "6010\n"},
      {kAdapter + "/serial", "FT4X\n"}},
     "usb 0403:6010 serial FT4X interface 1.1"},
    {"usb_adapter_without_serial_number_by_its_port",
     188,
     0,
     "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0",
     {{kAdapter + "/idVendor", "1a86\n"}, {kAdapter + "/idProduct", "7523\n"}},
     "usb 1a86:7523 port 1-1 interface 1.0"},
    {"acm_device_whose_tty_sits_on_the_interface",
     166,
     0,
     "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0",
     {{kAdapter + "/idVendor", "2341\n"},
      {kAdapter + "/idProduct", "0043\n"},
      {kAdapter + "/serial", "7573\n"}},
     "usb 2341:0043 serial 7573 interface 1.0"},
    {"uart_on_the_board_by_where_it_sits",
     4,
     64,
     "platform/serial8250",
     {},
     "device /devices/platform/serial8250"},
    {"node_sysfs_knows_nothing_of", 188, 5, "", {}, ""},
    {"pseudo_terminal", 136, 3, "virtual/pts", {}, ""},
};

class DeviceIdentity : public ::testing::TestWithParam<IdentityCase> {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/relaybench-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_root = name;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    void build(const IdentityCase& c)
    {
        const fs::path root(m_root);
        for (const auto& [path, content] : c.files) {
            fs::create_directories((root / "devices" / path).parent_path());
            std::ofstream(root / "devices" / path) << content;
        }
        if (!*c.ttyDevice)
            return;
        fs::create_directories(root / "devices" / c.ttyDevice);
        const fs::path node
            = root / "dev/char" / (std::to_string(c.major) + ":" + std::to_string(c.minor));
        fs::create_directories(node);
        fs::create_directory_symlink(root / "devices" / c.ttyDevice, node / "device");
    }
    std::string m_root;
};

TEST_P(DeviceIdentity, IsReadFromSysfs)
{
    const IdentityCase& c = GetParam();
    build(c);
    char out[kLineIdentitySize];
    const int found = deviceIdentity(m_root.c_str(), c.major, c.minor, out, sizeof out);
    EXPECT_EQ(found, *c.identity ? 1 : 0);
    EXPECT_STREQ(out, c.identity);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
