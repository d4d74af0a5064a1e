// The names of boards: what a serial number or a place becomes, so that a name is one MQTT topic
// level, a file name and a shell word, and two texts never give one name.
#include "board_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

std::string name_of(const char *serial, const char *place)
{
    char name[BOARD_NAME_SIZE];
    memset(name, 'Z', sizeof name);
    make_board_name(serial, place, name);
    EXPECT_LT(strnlen(name, sizeof name), sizeof name) << "no final NUL";
    return name;
}

// What any name may hold: no '/', '+', '#', space or control byte, no '.' first.
void expect_safe(const std::string &name)
{
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name[0], '.') << name;
    for (char c : name)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || strchr("-_.%~", c)) << name;
}

TEST(BoardNames, TheSerialElseThePlaceWithOtherBytesWrittenAsHex)
{
    const struct {
        const char *serial, *place, *name;
    } cases[] = {
        {"0001", "usb-1-1.2", "0001"},
        {"", "usb-1-1.2", "usb-1-1.2"},
        {nullptr, "usb-3-2.4.1", "usb-3-2.4.1"},
        {"AB 12/x", "usb-1-1", "AB%2012%2Fx"},
        {"a+b#c", "", "a%2Bb%23c"},
        {"100%", "", "100%25"},
        {"v1.2_rc-3", "", "v1.2_rc-3"},
        {".hidden", "", "%2Ehidden"},
        {".", "", "%2E"},
        {"..", "", "%2E."},
        {"\xC3\xA9t\xC3\xA9", "", "%C3%A9t%C3%A9"},
        {"tab\there\n", "", "tab%09here%0A"},
        {"~", "", "%7E"},
        {nullptr, "hid-7-2c5e1a7b-0-0000", "hid-7-2c5e1a7b-0-0000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "serial '" << (c.serial ? c.serial : "(none)")
                                        << "' place '" << c.place << "'");
        const std::string name = name_of(c.serial, c.place);
        EXPECT_EQ(name, c.name);
        expect_safe(name);
    }
}

// A name that would not fit is cut, never in the middle of a %XX, and ends in '~' and a hash of
// the whole text, so that texts which differ only after the cut keep apart.
TEST(BoardNames, ALongTextIsCutAndEndsInAHashOfTheWhole)
{
    const std::string fits(BOARD_NAME_SIZE - 1, 'x');
    EXPECT_EQ(name_of(fits.c_str(), ""), fits);

    std::set<std::string> names;
    for (const std::string &text : {fits + "x", fits + "y", std::string(200, 'x'),
                                    std::string(60, 'x') + std::string(40, '/'),
                                    std::string(61, 'x') + std::string(40, '/'),
                                    std::string(62, 'x') + std::string(40, '/')}) {
        SCOPED_TRACE(text);
        const std::string name = name_of(text.c_str(), "");
        expect_safe(name);
        EXPECT_LE(name.size(), BOARD_NAME_SIZE - 1);
        ASSERT_GE(name.size(), 9u);
        const std::string end = name.substr(name.size() - 9);
        EXPECT_EQ(end[0], '~');
        EXPECT_EQ(end.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << end;
        // Every '%' begins a whole escape.
        const std::string start = name.substr(0, name.size() - 9);
        for (size_t at = start.find('%'); at != std::string::npos; at = start.find('%', at + 1))
            EXPECT_LE(at + 3, start.size()) << "an escape cut at " << at;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 6u);
}

}  // namespace
