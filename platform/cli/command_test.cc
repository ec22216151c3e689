/*
 * Feeds argument lists to Execute on a root command and checks the bound variables, the changed
 * marks, the handler's arguments, the returned error and the captured output. A fixture holds the
 * root, one subcommand and the storage their options write to; table cases build a new one per
 * case, because values and marks stay in the option records after a parse. The process-wide option
 * set outlives a test, so its option is registered just once.
 */
#include "platform/cli/command.h"

#include <gtest/gtest.h>

namespace kuvra::platform::cli {
namespace {

using namespace std::chrono_literals;

// The options write through pointers into these fields and the handler captures this, so a Tree
// has to stay where it was built. Registration runs after the field initializers: count starts at
// 0 and becomes 3 in the constructor body.
struct Tree {
  Command root{"app", "an app"};
  Command run{"run", "run it"};
  std::string dir, name;
  bool verbose = true;
  int64_t count = 0;
  Duration wait{};
  std::vector<std::string> got_args;
  int calls = 0;

  Tree() {
    root.PersistentFlags().StringVar(&dir, "config-dir", "/etc/app", "config directory");
    root.AddCommand(&run);
    run.Flags().BoolVar(&verbose, "verbose", true, "talk more");
    run.Flags().Int64Var(&count, "count", 3, "how many");
    run.Flags().DurationVar(&wait, "wait", 20s, "how long");
    run.Flags().StringVar(&name, "name", "", "a name");
    run.run_e = [this](Command&, const std::vector<std::string>& args) {
      calls++;
      got_args = args;
      return errs::Error();
    };
  }
};

TEST(FlagSetTest, RegistrationWritesDefaults) {
  Tree t;
  EXPECT_EQ(t.dir, "/etc/app");
  EXPECT_TRUE(t.verbose);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.wait, 20s);
  Flag* f = t.run.Flags().Lookup("wait");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "20s");
  EXPECT_EQ(f->value->Type(), "duration");
  EXPECT_FALSE(f->changed);
}

// In the case with --name --count the second word becomes the value of the first, though it looks
// like an option, so count stays 3. The integer reader takes a hexadecimal prefix: 0x10 is 16.
TEST(CommandTest, OptionGrammar) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    int64_t count;
    std::string name;
    std::vector<std::string> positional;
  } cases[] = {
      {{"run"}, true, 3, "", {}},
      {{"run", "--count", "7"}, true, 7, "", {}},
      {{"run", "--count=0x10"}, true, 16, "", {}},
      {{"run", "--verbose=false"}, false, 3, "", {}},
      {{"run", "--verbose", "x"}, true, 3, "", {"x"}},  // a bool takes no separate value
      {{"run", "--name", "--count"}, true, 3, "--count", {}},
      {{"run", "--name="}, true, 3, "", {}},
      {{"run", "a", "--count", "1", "b"}, true, 1, "", {"a", "b"}},
      {{"run", "--", "--count", "1"}, true, 3, "", {"--count", "1"}},
      {{"--config-dir", "/x", "run", "p"}, true, 3, "", {"p"}},  // inherited option before the command
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_FALSE(t.root.Execute(c.args)) << c.args.size();
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(t.verbose, c.verbose);
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.got_args, c.positional);
  }
}

TEST(CommandTest, ChangedMarksOnlyForGivenOptions) {
  Tree t;
  ASSERT_FALSE(t.root.Execute({"run", "--config-dir=/y", "--count", "3"}));
  EXPECT_EQ(t.dir, "/y");
  EXPECT_TRUE(t.run.Flags().Lookup("config-dir")->changed);
  EXPECT_TRUE(t.run.Flags().Lookup("count")->changed);  // changed even though equal to the default
  EXPECT_FALSE(t.run.Flags().Lookup("verbose")->changed);
  // The persistent option is one record shared with the root's set.
  EXPECT_TRUE(t.root.PersistentFlags().Lookup("config-dir")->changed);
}

TEST(CommandTest, GlobalOptionsReachEveryCommand) {
  // Static because the process-wide set keeps a pointer to this string after the test body has
  // returned.
  static std::string level;
  // Registering the name a second time would abort the program, for instance when the tests are
  // repeated in one process.
  if (!GlobalFlags().Lookup("test.level")) GlobalFlags().StringVar(&level, "test.level", "warn", "level");
  Tree t;
  ASSERT_FALSE(t.root.Execute({"run", "--test.level", "debug"}));
  EXPECT_EQ(level, "debug");
  EXPECT_NE(t.run.UsageString().find("Global Flags:"), std::string::npos);
}

TEST(CommandTest, ErrorsAreReturnedWithoutRunningTheHandler) {
  // The texts about options come from FlagSet::Parse, which stops at the first bad argument; the
  // one for walk comes from the search for the command.
  struct Case { std::vector<std::string> args; std::string text; } cases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--count"}, "flag needs an argument: --count"},
      {{"run", "--count", "abc"}, "invalid argument \"abc\" for \"--count\" flag: parsing \"abc\": invalid syntax"},
      {{"run", "--verbose=yes"}, "invalid argument \"yes\" for \"--verbose\" flag: parsing \"yes\": invalid syntax"},
      {{"run", "--wait", "5"}, "invalid argument \"5\" for \"--wait\" flag: time: missing unit in duration \"5\""},
      {{"run", "-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"walk"}, "unknown command \"walk\" for \"app\""},
  };
  for (const auto& c : cases) {
    Tree t;
    testing::internal::CaptureStderr();
    auto err = t.root.Execute(c.args);
    // Ends the capture before the first ASSERT, which could otherwise leave the test body with the
    // stream still redirected.
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(t.calls, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(printed.rfind("Error: " + c.text + "\nUsage:\n", 0), 0u) << printed;
  }
}

TEST(CommandTest, HandlerErrorIsPrintedAndReturned) {
  Tree t;
  t.run.run_e = [](Command&, const std::vector<std::string>&) { return errs::Error::New("boom"); };
  testing::internal::CaptureStderr();
  auto err = t.root.Execute({"run"});
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(printed.rfind("Error: boom\n", 0), 0u);
}

TEST(CommandTest, HelpAndUsageTexts) {
  Tree t;
  t.root.SetUsageName("/bin/app");
  testing::internal::CaptureStdout();
  ASSERT_FALSE(t.root.Execute({"run", "--help"}));
  std::string help = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.calls, 0);
  EXPECT_NE(help.find("run it\n\nUsage:\n  /bin/app run [flags]\n"), std::string::npos) << help;
  // The widest left part in this block is that of --wait duration, 21 characters with its indent;
  // the one of --count int64 has 19, so 21 - 19 + 3 = 5 blanks follow.
  EXPECT_NE(help.find("      --count int64     how many (default 3)\n"), std::string::npos) << help;
  EXPECT_NE(help.find("      --name string     a name\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -h, --help            help for run\n"), std::string::npos) << help;
  EXPECT_NE(help.find("Global Flags:\n      --config-dir string"), std::string::npos) << help;
  EXPECT_NE(help.find("(default \"/etc/app\")"), std::string::npos) << help;

  testing::internal::CaptureStdout();
  ASSERT_FALSE(t.root.Execute({}));  // the root has no handler: help
  std::string root_help = testing::internal::GetCapturedStdout();
  EXPECT_NE(root_help.find("Available Commands:\n  help       Help about any command\n  run        run it\n"),
            std::string::npos)
      << root_help;

  testing::internal::CaptureStdout();
  // The first run already merged the inherited options into run; an equal text shows that merging
  // again adds nothing twice.
  ASSERT_FALSE(t.root.Execute({"help", "run"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), help);
}

TEST(ProcessArgsTest, ReadsOwnCommandLine) {
  const auto& args = ProcessArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_cli_test"), std::string::npos);
}

}  // namespace
}  // namespace kuvra::platform::cli
