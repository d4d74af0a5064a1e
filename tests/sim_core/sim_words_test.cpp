// The control channel's text, as both servers and every client split it: lines as they
// arrive in pieces, and an answer's final line.
#include "sim_words.h"

#include <gtest/gtest.h>

TEST(SimWords, LinesAreTakenWholeAsTheyArrive)
{
    std::string pending = "list\r\nstate";
    std::string line;
    EXPECT_TRUE(take_line(pending, line));
    EXPECT_EQ(line, "list");
    EXPECT_FALSE(take_line(pending, line));
    pending += " 0\n\nquit\n";
    std::vector<std::string> lines;
    while (take_line(pending, line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"state 0", "", "quit"}));
    EXPECT_EQ(pending, "");
}

TEST(SimWords, AnAnswerEndsInOkOrError)
{
    const struct {
        const char *text;
        SimReply reply;
        const char *answer;
    } cases[] = {
        {"ok\n", SIM_OK, ""},
        {"0 a plugged=1\n1 b plugged=0\nok\n", SIM_OK, "0 a plugged=1\n1 b plugged=0\n"},
        {"error no board '7'\n", SIM_REFUSED, "no board '7'"},
        {"3\nok", SIM_UNREACHABLE, ""},            // not complete yet
        {"okay\n", SIM_UNREACHABLE, ""},
        {"", SIM_UNREACHABLE, ""},
    };
    for (const auto &c : cases) {
        std::string answer = "left over";
        EXPECT_EQ(sim_split_answer(c.text, answer), c.reply) << c.text;
        EXPECT_EQ(answer, c.answer) << c.text;
    }
}
