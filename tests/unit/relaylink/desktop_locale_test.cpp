// A Qt application sets the C library's locale from the desktop's (on Unix the
// QCoreApplication constructor calls setlocale(LC_ALL, "")). Under a German
// desktop the C library then reads "2.5" as 2; the programs' number reader must
// still read two and a half. Runs with LC_ALL=de_DE.UTF-8 (see CMakeLists.txt).
#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

TEST(DesktopLocale, QtApplicationUnderAGermanDesktopStillReadsTheFullStop)
{
    int argc = 1;
    char name[] = "relaylink_desktop_locale_test";
    char* argv[] = {name, nullptr};
    const QCoreApplication app(argc, argv);

    // The trap is set: the application took the comma as the decimal point.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",")
        << "run under LC_ALL=de_DE.UTF-8 (scripts/install-deps.sh generates the locale)";
    ASSERT_EQ(std::strtod("2.5", nullptr), 2.0);

    EXPECT_EQ(relaylink::leadingNumber("2.5"), 2.5);
    EXPECT_EQ(relaylink::leadingNumber("2,5"), 2.0);
    EXPECT_EQ(relaylink::leadingNumber(" 1 2.75 E1 ms"), 127.5);
    EXPECT_EQ(relaylink::leadingNumber("-.5"), -0.5);
    EXPECT_EQ(relaylink::roundHalfEven(relaylink::leadingNumber("2.5")), 2.0);
    EXPECT_EQ(relaylink::roundHalfEven(relaylink::leadingNumber("3.5")), 4.0);
}

} // namespace
