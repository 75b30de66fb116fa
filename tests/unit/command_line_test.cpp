// A one-shot run's settings item: which bytes hide its password in the
// process's arguments, and that the route still reads the item as given.
#include "entry/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Hiding works in place and keeps the length, one star for each byte as written, not as decoded.
// The escaped password below decodes to 7 characters but takes 14 bytes, so it gets 14 stars. The
// array value is covered whole, 7 bytes with its brackets, while the quotes around a string stay.
// An item that cannot be read as an object is covered from end to end.
TEST(Hide_password, OverwritesExactlyTheBytesThePasswordIsDecodedFrom) {
  struct Case {
    const char* name;
    std::string item;
    std::string shown;  // the item once hidden
  };
  const Case cases[] = {
      {"plain", R"({"type":"mysql","mysql_pw":"s3cret","name":"w"})",
       R"({"type":"mysql","mysql_pw":"******","name":"w"})"},
      {"escapes in the password", R"({"mysql_pw":"s\u0033cr\"t\/"})",
       R"({"mysql_pw":"**************"})"},
      {"an escaped key", R"({"mysql\u005fpw":"s3cret"})", R"({"mysql\u005fpw":"******"})"},
      {"the key twice: the last one is used", R"({"mysql_pw":"old","mysql_pw":"s3cret"})",
       R"({"mysql_pw":"old","mysql_pw":"******"})"},
      {"a value that is not a string reads as the empty password",
       R"({"mysql_pw":"s3cret","mysql_pw":[1,"x"]})",
       R"({"mysql_pw":"s3cret","mysql_pw":*******})"},
      {"the password's text elsewhere in the item stays",
       R"({"name":"s3cret","mysql_pw":"s3cret","mysql_user":"s3cret"})",
       R"({"name":"s3cret","mysql_pw":"******","mysql_user":"s3cret"})"},
      {"the empty password", R"({"mysql_pw":"","name":"w"})", R"({"mysql_pw":"","name":"w"})"},
      {"no password", R"({"type":"sqlite","name":"w"})", R"({"type":"sqlite","name":"w"})"},
      {"a broken item: which bytes would be a password is unknown", R"({"mysql_pw":"s3cret")",
       "********************"},
      {"not an object", R"(["s3cret"])", "**********"},
      {"the empty item", "", ""},
  };
  for (const Case& c : cases) {
    // Works on a copy, since the call writes over its argument.
    std::string item = c.item;
    Hide_password(item);
    EXPECT_EQ(item, c.shown) << c.name;
  }
}

// argv as the kernel lays it out: each item a writable NUL-ended text.
struct Arguments {
  // The pointers lead into the strings of this object, so texts must not be resized or changed in
  // length afterwards, and a copy of the struct would still point into the first one.
  explicit Arguments(std::vector<std::string> items) : texts(std::move(items)) {
    for (std::string& text : texts) pointers.push_back(text.data());
    // The closing null that argv ends with; argc does not count it.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }

  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// The settings are the item after the route name. The constructor overwrites them in argv itself,
// while items() still gives the text as it was passed. items() leaves out the program name, so
// argv[2] is items()[1].
TEST(Command_line_items, HidesADatabaseRoutesPasswordAndKeepsTheItemForTheRoute) {
  const std::string settings = R"({"mysql_pw":"s3cret","name":"w"})";
  Arguments arguments({"wiki_query", "api_w_raw", settings, R"({"name":"Main"})"});
  const Command_line_items command_line(arguments.argc(), arguments.argv());
  EXPECT_EQ(std::string(arguments.argv()[2]), R"({"mysql_pw":"******","name":"w"})");
  ASSERT_EQ(command_line.items().size(), 3u);
  EXPECT_EQ(command_line.items()[0], "api_w_raw");
  EXPECT_EQ(command_line.items()[1], settings);
  EXPECT_EQ(command_line.items()[2], R"({"name":"Main"})");
  EXPECT_EQ(std::string(arguments.argv()[3]), R"({"name":"Main"})");
}

// The same text is settings only after the name of a route that takes them. The last two command
// lines are too short to hold any, and must not be read past their end.
TEST(Command_line_items, LeavesItemsThatAreNoSettingsAlone) {
  const std::string text = R"({"mysql_pw":"s3cret"})";
  const std::vector<std::vector<std::string>> command_lines = {
      {"wiki_query", "api_func_sha224", text},  // a text to hash
      {"wiki_query", "main_func_easter_egg", text},
      {"wiki_query", "api_thread", text},  // no such route
      {"wiki_query", "--help", text},
      {"wiki_query", "api_w_raw"},
      {"wiki_query"},
  };
  for (const std::vector<std::string>& items : command_lines) {
    Arguments arguments(items);
    const Command_line_items command_line(arguments.argc(), arguments.argv());
    ASSERT_EQ(command_line.items().size(), items.size() - 1);
    // Starts at 1 to pass over the program name; with that name alone the loop does not run and
    // items() is empty.
    for (std::size_t index = 1; index < items.size(); ++index) {
      EXPECT_EQ(std::string(arguments.argv()[index]), items[index]);
      EXPECT_EQ(command_line.items()[index - 1], items[index]);
    }
  }
}

}  // namespace
