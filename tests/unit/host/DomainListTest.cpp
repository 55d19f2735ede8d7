/*
 * Tests for the domain trust lists. They check how TBaseDomainList parses and writes its ';' text
 * form, and how NormalizeDomain reduces a URL or host to a lowercase host, with or without its
 * port. They also check how TDomainList builds its origins from its lines and uses them in
 * IsListed, IsAllowed and GetAllowOrigin, and how TDomainListPlus calls a confirm handler about
 * unlisted pages and adds the confirmed ones. Text goes into lines through SetDelimitedText,
 * SetText, Add or ReplaceDomains; RebuildOrigins then derives the origins the checks read, with
 * the server host always first. The TDomainListPlus tests set the per-request state through
 * RequestInDispatch and NextRequestReadOrder and hold questions open with MarkAsking, or with
 * promises on other threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "DomainList.h"
#include "KvClock.h"
#include "RecordingLogSink.h"
#include "U_LogFile.h"

namespace dravik {
namespace {

using Lines = std::vector<std::string>;

// A string copy of the server host, so expectations can concatenate it with a scheme and port;
// every expected origin list starts with it, even for a list with no lines.
const std::string kServer(kServerHostName);

// ---------------------------------------------------------------------------------------------
// The ';' text form

struct TextFormCase {
  const char* text;
  Lines lines;
  // The text DelimitedText gives back afterwards: quotes only around items that need them, so
  // "\"a\"b" comes back as "a;b", while a lone empty item comes back as "\"\"".
  const char* written;
};

class DomainTextFormTest : public ::testing::TestWithParam<TextFormCase> {};

// Each case checks both the parsed lines and the rewritten text, so parsing and writing are pinned
// down together.
TEST_P(DomainTextFormTest, SetDelimitedText_GivesLinesAndWritesCanonicalText) {
  const TextFormCase& c = GetParam();
  TBaseDomainList list;

  list.SetDelimitedText(c.text);

  EXPECT_EQ(list.Lines(), c.lines);
  EXPECT_EQ(list.DelimitedText(), c.written);
}

// The cases show the rules: outer blanks are trimmed, and blank-only text gives no lines; a blank
// outside quotes splits like ';'; quotes may hold blanks, ';' and tabs; a doubled quote inside
// quotes stands for one quote; an unclosed quote runs to the end; text right after a closing quote
// starts a new item.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainTextFormTest,
    ::testing::Values(
        TextFormCase{"", {}, ""}, TextFormCase{"  \t ", {}, ""},
        TextFormCase{"a.example;b.example", {"a.example", "b.example"}, "a.example;b.example"},
        TextFormCase{"  a ; b  ", {"a", "b"}, "a;b"},
        TextFormCase{"a b", {"a", "b"}, "a;b"},                  // a blank splits an item
        TextFormCase{"a; ", {"a", ""}, "a;"},                    // blanks after a final ';'
        TextFormCase{";;", {"", "", ""}, ";;"},                  // empty items all around
        TextFormCase{"a; b;;c", {"a", "b", "", "c"}, "a;b;;c"},  // ";;" holds an empty line
        TextFormCase{"\"\"", {""}, "\"\""},                      // one empty line
        TextFormCase{"\"a b\";\"x;y\"", {"a b", "x;y"}, "\"a b\";\"x;y\""},
        TextFormCase{"\"say \"\"hi\"\"\"", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
        TextFormCase{"\"tab\there\"", {"tab\there"}, "\"tab\there\""},
        TextFormCase{"\"open end", {"open end"}, "\"open end\""},
        TextFormCase{"\"a\"b", {"a", "b"}, "a;b"}));

TEST(DomainListTest, RebuildOrigins_AfterTextWithEmptyItem_DeletesEmptyLineAndMapsHosts) {
  TDomainList list;
  list.SetDelimitedText("A.example; b.example:8443;;https://c.example/path");
  // This confirms that the empty line survives the parse, so the later check shows that the
  // rebuild removed it.
  ASSERT_EQ(list.Count(), 4);

  list.RebuildOrigins();

  EXPECT_EQ(list.Lines(), (Lines{"A.example", "b.example:8443", "https://c.example/path"}));
  EXPECT_EQ(list.DelimitedText(), "A.example;b.example:8443;https://c.example/path");
  EXPECT_EQ(list.Origins(), (Lines{kServer, "a.example", "b.example", "c.example"}));
}

// ResetOrigins returns the origins to the server host alone but leaves the lines as they were.
TEST(DomainListTest, ResetOrigins_AfterRebuild_KeepsServerHostOnly) {
  TDomainList list;
  list.SetDelimitedText("a.example");
  list.RebuildOrigins();

  list.ResetOrigins();

  EXPECT_EQ(list.Origins(), Lines{kServer});
  EXPECT_EQ(list.Count(), 1);
}

// ReplaceDomains reports whether it replaced anything. After Add("") the text form is
// "a.example;b.example;", so the same text returns false and leaves all three lines. The text with
// a blank differs as text, although it parses to the same items, so it replaces the lines, drops
// the empty line and rebuilds the origins.
TEST(DomainListTest, ReplaceDomains_SameTextOrDifferentText_ReplacesOnlyOnDifference) {
  TDomainList list;
  ASSERT_TRUE(list.ReplaceDomains("a.example;b.example"));
  list.Add("");  // an empty line the text form shows as a trailing ';'

  EXPECT_FALSE(list.ReplaceDomains("a.example;b.example;"));
  EXPECT_EQ(list.Count(), 3);

  EXPECT_TRUE(list.ReplaceDomains("a.example; b.example;"));
  EXPECT_EQ(list.Lines(), (Lines{"a.example", "b.example"}));
  EXPECT_EQ(list.Origins(), (Lines{kServer, "a.example", "b.example"}));
}

// Required lines are matched without regard to case, so "b.example" counts as present through
// "B.EXAMPLE". The missing "a.example" and "c.example" end up in front in reverse order, with c
// first, ahead of the given lines.
TEST(DomainListTest, ReplaceDomains_WithRequiredLines_PutsMissingOnesInFrontInReverse) {
  TDomainList list;

  list.ReplaceDomains("my.example;B.EXAMPLE", "a.example;b.example;c.example");

  EXPECT_EQ(list.Lines(), (Lines{"c.example", "a.example", "my.example", "B.EXAMPLE"}));
  EXPECT_EQ(list.Origins(), (Lines{kServer, "c.example", "a.example", "my.example", "b.example"}));
}

// ---------------------------------------------------------------------------------------------
// NormalizeDomain

struct NormalizeCase {
  std::string input;
  // Expected result of NormalizeDomain(input); hostWithPort is the expected result with the port
  // kept (second argument true).
  std::string host;
  std::string hostWithPort;
};

class NormalizeDomainTest : public ::testing::TestWithParam<NormalizeCase> {};

// Each input is normalised both ways, so a case pins down the host and its port handling together.
TEST_P(NormalizeDomainTest, Normalize_GivesHostWithAndWithoutPort) {
  const NormalizeCase& c = GetParam();

  EXPECT_EQ(NormalizeDomain(c.input), c.host);
  EXPECT_EQ(NormalizeDomain(c.input, true), c.hostWithPort);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeDomainTest,
    ::testing::Values(
        NormalizeCase{"", "", ""},
        NormalizeCase{" \t bank.example \r\n", "bank.example", "bank.example"},
        NormalizeCase{"HTTPS://Online.Bank.EXAMPLE:8443", "online.bank.example",
                      "online.bank.example:8443"},
        NormalizeCase{"http://bank.example:81/path/x?q=1#f", "bank.example", "bank.example:81"},
        NormalizeCase{"bank.example?x=1", "bank.example?x=1", "bank.example?x=1"},
        NormalizeCase{"bank.example#top", "bank.example#top", "bank.example#top"},
        NormalizeCase{"ftp://bank.example", "ftp", "ftp:"},         // other schemes are not known
        NormalizeCase{"http://http://a.example", "http", "http:"},  // only the first goes
        NormalizeCase{"https://http://a.example", "a.example", "a.example"},
        NormalizeCase{"xhttp://a.example", "xa.example", "xa.example"},
        NormalizeCase{"http://:8080/", "", ":8080"},
        NormalizeCase{"\xD0\x91\xD0\xB0\xD0\xBD\xD0\xBA.EXAMPLE",
                      "\xD0\x91\xD0\xB0\xD0\xBD\xD0\xBA.example",
                      "\xD0\x91\xD0\xB0\xD0\xBD\xD0\xBA.example"},
        NormalizeCase{"null", "null", "null"},  // an ordinary text here; the lists bar it
        // A bracketed IPv6 literal is one host; its port follows the ']'.
        NormalizeCase{"http://[2001:DB8::1]", "[2001:db8::1]", "[2001:db8::1]"},
        NormalizeCase{"https://[2001:db8::1]:8443/p?q", "[2001:db8::1]", "[2001:db8::1]:8443"},
        NormalizeCase{"[::1]", "[::1]", "[::1]"},
        NormalizeCase{"http://[::ffff:203.0.113.9]:80", "[::ffff:203.0.113.9]",
                      "[::ffff:203.0.113.9]:80"},
        // No host name: more than one ':' outside brackets, stray or unclosed brackets.
        NormalizeCase{"http://2001:db8::1", "", ""}, NormalizeCase{"::1", "", ""},
        NormalizeCase{"a.example:80:81", "", ""}, NormalizeCase{"http://[::1]:80:81", "", ""},
        NormalizeCase{"http://[::1", "", ""}, NormalizeCase{"http://[::1]x", "", ""},
        NormalizeCase{"http://[]:80", "", ""}, NormalizeCase{"http://a.example]", "", ""},
        // A control byte inside the host part (the ends are trimmed).
        NormalizeCase{"http://a.exa\rmple", "", ""}, NormalizeCase{"http://a.exa\nmple:1", "", ""},
        NormalizeCase{"a.exa\tmple", "", ""}, NormalizeCase{std::string("a.exa\0mple", 10), "", ""},
        NormalizeCase{"a.example:8\x7F", "", ""},
        NormalizeCase{"http://a.example/p\rq", "a.example", "a.example"},  // only the host part
        NormalizeCase{"http://a.example\r/x", "", ""},  // trimming the host hides no control byte
        // The host is trimmed as the whole text is, also before its port.
        NormalizeCase{"https://evil.example /x", "evil.example", "evil.example"},
        NormalizeCase{"https:// a.example :8443/", "a.example", "a.example:8443"}));

// ---------------------------------------------------------------------------------------------
// The checks of TDomainList

// The lines are reached only through the guarded operations, never as an unguarded list.
static_assert(!std::is_convertible_v<TDomainList&, TStringList&>);
// The const form is also checked, so a read-only reference cannot be taken as a TStringList
// either.
static_assert(!std::is_convertible_v<const TDomainListPlus&, const TStringList&>);

// Two lines, one in mixed case with a port; after the rebuild the origins are the server host,
// "bank.example" and "shop.example".
class DomainListCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.SetDelimitedText("bank.example;Shop.Example:8080");
    list.RebuildOrigins();
  }
  TDomainList list;
};

// An empty origin (no header) is listed, and so is the server host with any port. Hosts match
// without regard to case and with any port, and only as whole hosts: a subdomain, a longer suffix
// or a shorter prefix is refused. "null" and blank-only text are refused.
TEST_F(DomainListCheckTest, IsListed_Table) {
  struct Case {
    std::string origin;
    bool listed;
  };
  const Case cases[] = {
      {"", true},
      {"https://" + kServer + ":11742", true},
      {"http://" + kServer, true},
      {"http://BANK.example", true},
      {"https://bank.example:1234", true},
      {"bank.example", true},
      {"http://shop.example", true},  // the line's port does not count
      {"http://sub.bank.example", false},
      {"http://bank.example.evil", false},
      {"http://bank.exampl", false},
      {"null", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.IsListed(c.origin), c.listed) << c.origin;
  }
}

// Each of origin and referer must be empty or listed; one unlisted value refuses the request,
// whichever of the two it is. Here two empty values are allowed, unlike in TDomainListPlus.
TEST_F(DomainListCheckTest, IsAllowed_Table) {
  struct Case {
    const char* origin;
    const char* referer;
    bool allowed;
  };
  const Case cases[] = {
      {"", "", true},
      {"http://bank.example", "", true},
      {"", "https://shop.example:8080/pay?x=1", true},
      {"http://bank.example", "http://shop.example/", true},
      {"", "http://evil.example/x", false},
      {"http://bank.example", "http://evil.example/", false},
      {"http://evil.example", "http://bank.example/p", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.IsAllowed(c.origin, c.referer), c.allowed) << c.origin << " / " << c.referer;
  }
}

// An empty origin answers "*". A listed origin is echoed exactly, case and port included. Anything
// else answers "null", including a listed host followed by a header-breaking newline.
TEST_F(DomainListCheckTest, GetAllowOrigin_Table) {
  struct Case {
    const char* origin;
    const char* answer;
  };
  const Case cases[] = {
      {"", "*"},
      {"HTTP://Bank.Example:8443", "HTTP://Bank.Example:8443"},
      {"http://evil.example", "null"},
      {"null", "null"},
      {"http://bank.example/\nSet-Cookie: x=1", "null"},  // never echoed into a header
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.GetAllowOrigin(c.origin), c.answer) << c.origin;
  }
}

// Whole IPv6 literals are trusted one by one; what can never be trusted is refused, also
// where a prefix of it is listed.
TEST(DomainListTest, IsListed_LiteralsAndBarredValues_Table) {
  TDomainList list;
  // The literal "[2001:db8::1]:8443" contributes only its bracketed host to the origins, and
  // "null.example" is an ordinary host, unlike "null" itself.
  list.SetDelimitedText("bank.example;[2001:db8::1]:8443;[::1];null.example");
  list.RebuildOrigins();
  ASSERT_EQ(list.Origins(),
            (Lines{kServer, "bank.example", "[2001:db8::1]", "[::1]", "null.example"}));
  // The cases show that only the exact literal matches, so "[2001:db8::2]" and a mapped literal
  // are refused. A value without brackets, with two ports or with a control byte is refused, and
  // so is "null" in any case, with or without a scheme or port.
  const struct {
    std::string origin;
    bool listed;
  } cases[] = {
      {"http://[2001:db8::1]", true},
      {"https://[2001:DB8::1]:9000", true},
      {"http://[::1]:8080", true},
      {"http://[2001:db8::2]", false},
      {"http://[2001", false},
      {"http://[::ffff:cb00:7109]", false},  // any IPv4 host, through a mapped literal
      {"http://[::1]x", false},
      {"http://2001:db8::1", false},
      {"http://bank.example:80:81", false},
      {"http://null.example", true},
      {"null", false},
      {"NULL", false},
      {"https://Null:443", false},
      {"http://", false},
      {"http://bank.example\r", false},
      {"http://bank\n.example", false},
      {"http://bank.example/\tpath", false},
      {std::string("http://bank.example\0", 20), false},
      {"http://bank.example/\x7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.IsListed(c.origin), c.listed) << c.origin;
    // GetAllowOrigin must agree with IsListed: it echoes exactly the listed origins and answers
    // "null" for every other one.
    EXPECT_EQ(list.GetAllowOrigin(c.origin), c.listed ? c.origin : "null") << c.origin;
  }
}

// Whichever way a line comes, one holding a control byte or naming "null" is dropped; the rest
// keep their order, those without a host name included (they give no origin).
TEST(DomainListTest, Lines_EveryWayIn_OnlyControlBytesAndNullDropped) {
  const std::string text =
      "a.example;null;\"b\tc.example\";\"x\ny\";2001:db8::1;HTTP://NULL:80;[::1];"
      "\"d.example\x7F\";[::2;\"e\r\";host[1];http://";
  const Lines kept{"a.example", "2001:db8::1", "[::1]", "[::2", "host[1]", "http://"};
  const Lines origins{kServer, "a.example", "[::1]"};

  TDomainList byText;
  byText.SetDelimitedText(text);
  TDomainList byReplacement;
  byReplacement.ReplaceDomains(text);
  TDomainList byLines;
  // SetText takes one line per CRLF-separated row; "b\tc" holds a tab and is dropped like the
  // rest.
  byLines.SetText(
      "a.example\r\nnull\r\nb\tc\r\n2001:db8::1\r\n[::1]\r\n[::2\r\nhost[1]\r\nhttp://");
  TDomainList byAdd;
  for (const std::string line :
       {"a.example", "null", "b\tc", "x\ny", "2001:db8::1", "[::1]", "[::2", "host[1]", "http://"})
    byAdd.Add(line);
  // Inserting "NULL" at the front is refused too, so byAdd keeps the same order as the other
  // lists.
  byAdd.Insert(0, "NULL");

  // All four ways in must give the same lines and origins after the rebuild.
  for (TDomainList* list : {&byText, &byReplacement, &byLines, &byAdd}) {
    list->RebuildOrigins();
    EXPECT_EQ(list->Lines(), kept);
    EXPECT_EQ(list->Origins(), origins);
    // The kept lines without a host name never make their own pages listed.
    for (const char* page : {"http://2001:db8::1", "http://[::2", "http://host[1]"})
      EXPECT_FALSE(list->IsListed(page)) << page;
  }
  // Add reports a refused line with -1 instead of an index.
  EXPECT_EQ(byAdd.Add("a\tb"), -1);
}

// With no lines at all, the server host is still an origin, so its own pages pass while any other
// host is refused.
TEST(DomainListTest, EmptyList_OriginsHoldServerHostWhichIsAllowed) {
  TDomainList list;

  EXPECT_EQ(list.Origins(), Lines{kServer});
  EXPECT_TRUE(list.IsAllowed("https://" + kServer + ":11742", "http://" + kServer + "/page"));
  EXPECT_FALSE(list.IsAllowed("http://bank.example", ""));
}

// ---------------------------------------------------------------------------------------------
// TDomainListPlus

// A list with a question handler that records its calls and answers `answer`.
class DomainListPlusTest : public ::testing::Test {
 protected:
  // The handler records each question as "page | domain" and returns the current value of answer.
  // newDomains counts the calls to the new-domain event.
  void SetUp() override {
    list.SetDelimitedText("bank.example");
    list.RebuildOrigins();
    list.SetOnConfirmDomain([this](const std::string& page, const std::string& domain) {
      asked.push_back(page + " | " + domain);
      return answer;
    });
    list.SetOnNewDomain([this] { ++newDomains; });
  }

  TDomainListPlus list;
  std::vector<std::string> asked;
  // Read when the handler is called, so a test can change the answer between two IsAllowed calls.
  bool answer = true;
  int newDomains = 0;
};

// None of these cases reaches the handler and none adds a line. Unlike TDomainList, two empty
// values are refused here, and any "null" page (trimmed, in any case, or as a host) refuses the
// request even when the other value is listed.
TEST_F(DomainListPlusTest, IsAllowed_NoQuestionCases_AnswerWithoutAsking) {
  struct Case {
    const char* origin;
    const char* referer;
    bool allowed;
  };
  const Case cases[] = {
      {"", "", false},                     // both empty: refused
      {"http://bank.example", "", true},   // listed
      {"", "http:///only-a-path", false},  // the page has no host
      {"", "http://:8080/", false},        // a port alone is no host either
      {"   ", "", false},
      // Opaque pages send "null": never asked about, whatever the other value says.
      {"null", "", false},
      {" NuLL ", "", false},
      {"null", "https://bank.example/page", false},
      {"", "null", false},
      {"http://null", "", false},
      // No host name, or a control byte anywhere in the value.
      {"http://2001:db8::1", "", false},
      {"http://[::1", "", false},
      {"http://new\rexample", "", false},
      {"http://new.example\nSet-Cookie: a=1", "", false},
      {"", "https://new.example/pa\tth", false},
      {"https://bank.example", "https://bank.example/\x7F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.IsAllowed(c.origin, c.referer), c.allowed) << c.origin << " / " << c.referer;
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(list.Count(), 1);
}

// With both values unlisted, the page asked about is the referer when there is one, otherwise the
// origin. The domain is that page normalised with its port, as in "b.example:444". Each call asks
// only once.
TEST_F(DomainListPlusTest, IsAllowed_UnlistedPage_AsksWithPageAndDomainWithPort) {
  struct Case {
    const char* origin;
    const char* referer;
    const char* question;
  };
  const Case cases[] = {
      {"https://a.example", "https://B.example:444/p?q",
       "https://B.example:444/p?q | b.example:444"},
      {"HTTP://C.Example:81", "", "HTTP://C.Example:81 | c.example:81"},
  };
  answer = false;
  for (const Case& c : cases) {
    asked.clear();

    EXPECT_FALSE(list.IsAllowed(c.origin, c.referer));

    EXPECT_EQ(asked, Lines{c.question}) << c.origin << " / " << c.referer;
  }
}

// The yes adds the host with its port as a line, but only the host as an origin. It fires the
// new-domain event once and clears the asking mark. A later origin with another scheme and no port
// then matches without a second question.
TEST_F(DomainListPlusTest, IsAllowed_ConfirmedPageWithPort_AddsHostPortLineAndHostOrigin) {
  const std::string referer = "https://New.Example:8443/login?x=1";

  EXPECT_TRUE(list.IsAllowed("https://new.example:8443", referer));

  EXPECT_EQ(list.Lines(), (Lines{"bank.example", "new.example:8443"}));
  EXPECT_EQ(list.Origins(), (Lines{kServer, "bank.example", "new.example"}));
  EXPECT_EQ(newDomains, 1);
  EXPECT_EQ(list.AskingIndex("new.example:8443"), -1);
  EXPECT_TRUE(list.IsAllowed("http://new.example", ""));  // no second question
  EXPECT_EQ(asked.size(), 1u);
}

// The yes to "[::1]:8080" lists "[::1]" alone; other literals, a mapped IPv4 one included, each
// get their own question and are refused.
TEST_F(DomainListPlusTest, IsAllowed_YesToOneLiteral_TrustsThatLiteralOnly) {
  EXPECT_TRUE(list.IsAllowed("http://[::1]:8080", ""));
  answer = false;

  EXPECT_TRUE(list.IsAllowed("https://[::1]", ""));
  EXPECT_FALSE(list.IsAllowed("http://[::ffff:cb00:7109]", ""));
  EXPECT_FALSE(list.IsAllowed("http://[::2]", ""));

  EXPECT_EQ(asked,
            (Lines{"http://[::1]:8080 | [::1]:8080",
                   "http://[::ffff:cb00:7109] | [::ffff:cb00:7109]", "http://[::2] | [::2]"}));
  EXPECT_EQ(list.Lines(), (Lines{"bank.example", "[::1]:8080"}));
  EXPECT_EQ(list.Origins(), (Lines{kServer, "bank.example", "[::1]"}));
}

// The question, the line and the origin all name the host without the blank, so the yes
// trusts the page that was asked about: it is asked once and added once.
TEST_F(DomainListPlusTest, IsAllowed_HostEndingInABlank_AskedOnceAndAddedTrimmed) {
  EXPECT_TRUE(list.IsAllowed("https://evil.example /x", ""));
  EXPECT_TRUE(list.IsAllowed("https://evil.example /x", ""));

  EXPECT_EQ(asked, Lines{"https://evil.example /x | evil.example"});
  EXPECT_EQ(list.Lines(), (Lines{"bank.example", "evil.example"}));
  EXPECT_EQ(list.Origins(), (Lines{kServer, "bank.example", "evil.example"}));
  EXPECT_EQ(newDomains, 1);
}

// A refusal is not remembered here: the request state is left at its default, so the same domain
// asks again.
TEST_F(DomainListPlusTest, IsAllowed_Refused_AddsNothingAndAsksAgainNextTime) {
  answer = false;

  EXPECT_FALSE(list.IsAllowed("http://evil.example", ""));
  EXPECT_FALSE(list.IsAllowed("http://evil.example", ""));

  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Origins(), (Lines{kServer, "bank.example"}));
  EXPECT_EQ(newDomains, 0);
}

// A refusal answers every request for its domain that was read before it, without a question;
// one read after it, and one for another domain, are asked about.
TEST_F(DomainListPlusTest, IsAllowed_RequestReadBeforeARefusal_TakesItWithoutAQuestion) {
  // Read orders taken before the asker's show requests read before the question was raised.
  answer = false;
  const std::uint64_t readBefore = NextRequestReadOrder();
  const std::uint64_t otherReadBefore = NextRequestReadOrder();
  TRequestInDispatch& request = RequestInDispatch();

  // The asker gets the newest read order, so the request set up with readBefore counts as read
  // before its refusal.
  request = {NextRequestReadOrder(), false};
  const bool asker = list.IsAllowed("http://evil.example", "");
  request = {readBefore, false};
  // Same domain in another case, read before the refusal: the refusal answers it without a
  // question.
  const bool readBeforeRefusal = list.IsAllowed("", "https://EVIL.example/page");
  request = {otherReadBefore, false};
  const bool otherDomain = list.IsAllowed("http://other.example", "");
  answer = true;
  // A fresh order is taken after the refusal, so this request asks again, and the yes is given.
  request = {NextRequestReadOrder(), false};
  const bool readAfterRefusal = list.IsAllowed("http://evil.example", "");
  // Clears the request state, so later tests start from the default.
  request = {};

  EXPECT_FALSE(asker);
  EXPECT_FALSE(readBeforeRefusal);
  EXPECT_FALSE(otherDomain);
  EXPECT_TRUE(readAfterRefusal);
  EXPECT_EQ(asked,
            (Lines{"http://evil.example | evil.example", "http://other.example | other.example",
                   "http://evil.example | evil.example"}));
}

// Global so that the captureless hook lambda can count its calls.
std::atomic<int> gAnswerHookCalls{0};

// A request that may await the answer leaves, with the count of answers given while the
// question was open, in place of waiting; the end of the question counts one more answer and
// then calls the hook, for the web server to dispatch the request again.
TEST_F(DomainListPlusTest, IsAllowed_OpenQuestionRequestMayAwait_LeavesAndTheEndCallsTheHook) {
  SetAnswerHook([]() noexcept { ++gAnswerHookCalls; });
  // Marking the domain as asking makes the question appear open without any handler running.
  list.MarkAsking("new.example");
  TRequestInDispatch& request = RequestInDispatch();
  // The second field lets this request await the answer, so IsAllowed throws TAwaitingAnswer
  // instead of blocking.
  request = {NextRequestReadOrder(), true};
  std::optional<std::uint64_t> awaited;
  try {
    list.IsAllowed("http://new.example", "");
  } catch (const TAwaitingAnswer& awaiting) {
    // The exception carries the count of answers given while the question was open; it must equal
    // AnswersGiven() read afterwards.
    awaited = awaiting.Answers;
  }
  request = {};
  const std::uint64_t answersWhileOpen = AnswersGiven();
  const int hookCallsWhileOpen = gAnswerHookCalls.load();

  // Ending the question counts one more answer and calls the hook once; the hook is then removed
  // so that later tests do not call it.
  list.UnmarkAsking("new.example");
  SetAnswerHook(nullptr);

  EXPECT_EQ(awaited, answersWhileOpen);
  EXPECT_EQ(hookCallsWhileOpen, 0);
  EXPECT_EQ(AnswersGiven(), answersWhileOpen + 1);
  EXPECT_EQ(gAnswerHookCalls.load(), 1);
  EXPECT_TRUE(asked.empty());
}

// A request that may not raise or await a question is refused wherever it would, as a refusal
// would refuse it: no question, no wait, and the domain's state as it was, so the next request
// asks.
TEST_F(DomainListPlusTest, IsAllowed_RequestThatMayNotAsk_RefusedLeavingTheDomainAsItWas) {
  TRequestInDispatch& request = RequestInDispatch();
  const std::uint64_t answersBefore = AnswersGiven();
  // The third field true forbids this request to ask; with the second also true, an open question
  // still refuses it instead of throwing TAwaitingAnswer.
  request = {NextRequestReadOrder(), true, true};
  const bool noQuestionOpen = list.IsAllowed("http://new.example", "");
  list.MarkAsking("new.example");
  const bool sameDomainOpen = list.IsAllowed("http://new.example", "");  // no TAwaitingAnswer
  const bool otherDomainOpen = list.IsAllowed("http://other.example", "");
  const bool listed = list.IsAllowed("https://bank.example", "");
  list.UnmarkAsking("new.example");
  const std::uint64_t answersAfter = AnswersGiven();
  request = {NextRequestReadOrder(), true};
  // A request that may ask finds the domain as it was left, so it asks once and the yes allows it.
  const bool next = list.IsAllowed("http://new.example", "");
  request = {};

  EXPECT_FALSE(noQuestionOpen);
  EXPECT_FALSE(sameDomainOpen);
  EXPECT_FALSE(otherDomainOpen);
  EXPECT_TRUE(listed);
  EXPECT_EQ(answersAfter, answersBefore + 1);  // the unmark alone
  EXPECT_TRUE(next);
  EXPECT_EQ(asked, Lines{"http://new.example | new.example"});
}

TEST_F(DomainListPlusTest, IsAllowed_WithoutQuestionHandler_RefusesUnlisted) {
  // With no handler, an unlisted page is refused and a listed one still passes.
  list.SetOnConfirmDomain(nullptr);

  EXPECT_FALSE(list.IsAllowed("http://evil.example", ""));
  EXPECT_TRUE(list.IsAllowed("http://bank.example", ""));
}

TEST_F(DomainListPlusTest, IsAllowed_QuestionThrows_EndsQuestionAddsNothingAndPassesOn) {
  // The exception passes out of IsAllowed; the asking mark is still cleared and no line is added.
  list.SetOnConfirmDomain([](const std::string&, const std::string&) -> bool {
    throw std::runtime_error("dialog failed");
  });

  EXPECT_THROW(list.IsAllowed("http://evil.example", ""), std::runtime_error);

  EXPECT_EQ(list.AskingIndex("evil.example"), -1);
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(DomainListPlusTest, IsAllowed_NewDomainEventThrows_KeepsDomainEndsQuestionAndPassesOn) {
  // The domain is added before the event runs, so it stays listed after the throw, and the mark is
  // cleared.
  list.SetOnNewDomain([] { throw std::runtime_error("save failed"); });

  EXPECT_THROW(list.IsAllowed("http://new.example", ""), std::runtime_error);

  EXPECT_EQ(list.AskingIndex("new.example"), -1);
  EXPECT_TRUE(list.IsListed("http://new.example"));
}

// Called directly, ConfirmDomain refuses an empty domain, a port alone, "null", a control byte or
// a domain without a host name, all without calling the handler.
TEST_F(DomainListPlusTest, ConfirmDomain_EmptyOrBarredDomain_NeverAsks) {
  EXPECT_FALSE(list.ConfirmDomain("http:///x", ""));
  EXPECT_FALSE(list.ConfirmDomain("http://:1/", ":1"));
  EXPECT_FALSE(list.ConfirmDomain("null", "null"));
  EXPECT_FALSE(list.ConfirmDomain("http://a.example", "a.example:1\t"));
  EXPECT_FALSE(list.ConfirmDomain("http://a.example", "a.exa\nmple"));
  EXPECT_FALSE(list.ConfirmDomain("http://2001:db8::1", "2001:db8::1"));

  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(list.Count(), 1);
}

// Marks are counted per domain and compared without regard to case. After two marks and one
// unmark, AskingIndex still finds the domain (index 0), and a different port makes it a different
// domain.
TEST_F(DomainListPlusTest, MarkAsking_TwiceThenUnmark_CountsEachMarkCaseInsensitively) {
  list.MarkAsking("A.example:1");
  list.MarkAsking("a.example:1");

  list.UnmarkAsking("a.EXAMPLE:1");
  EXPECT_EQ(list.AskingIndex("a.example:1"), 0);
  EXPECT_EQ(list.AskingIndex("a.example"), -1);  // the port is part of the domain
  list.UnmarkAsking("a.example:1");

  EXPECT_EQ(list.AskingIndex("a.example:1"), -1);
  // WaitWhileAsking returns true at once when no mark is open; the next test shows it returns
  // false after it has had to wait.
  EXPECT_TRUE(list.WaitWhileAsking("a.example:1"));
}

TEST_F(DomainListPlusTest, WaitWhileAsking_OpenQuestion_WaitsUntilUnmarked) {
  list.MarkAsking("x.example");
  auto waiter =
      std::async(std::launch::async, [this] { return list.WaitWhileAsking("X.example"); });
  // The waiter is still blocked after 250 ms, which shows that it waits on the open mark with a
  // case-insensitive match.
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);

  list.UnmarkAsking("x.example");

  EXPECT_FALSE(waiter.get());
}

// A second request for the same domain, in another case and through its referer, blocks until the
// first question ends. It is then answered by the list, which now holds the line, so the handler
// runs once.
TEST(DomainListPlusConcurrentTest, IsAllowed_ConcurrentSameDomain_AsksOnceSecondAnsweredByList) {
  TDomainListPlus list;
  std::atomic<int> questions{0};
  std::promise<void> questionOpen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  list.SetOnConfirmDomain([&](const std::string&, const std::string&) {
    // Only the first call opens the promise; a second call would break the count check, not the
    // promise.
    if (questions.fetch_add(1) == 0) questionOpen.set_value();
    released.wait();
    return true;
  });

  auto first =
      std::async(std::launch::async, [&] { return list.IsAllowed("http://new.example", ""); });
  questionOpen.get_future().wait();
  auto second = std::async(std::launch::async,
                           [&] { return list.IsAllowed("", "https://NEW.example/page"); });
  const bool secondWaited =
      second.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  release.set_value();

  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(secondWaited);
  EXPECT_EQ(questions.load(), 1);
  EXPECT_EQ(list.Lines(), Lines{"new.example"});
}

// While one question is open, a request about another new domain is refused at once and
// logged as canceled, and no other question starts; it is asked on a later request.
TEST(DomainListPlusConcurrentTest, IsAllowed_OtherDomainWhileAsking_RefusedAtOnceAskedLater) {
  // A recording logger replaces the host logger for this test and is put back at 662, before the
  // checks, so that the sink's entries can be searched.
  testing::TRecordingSink sink;
  TSystemClock clock;
  THostLoger loger{sink, clock};
  THostLoger* const previous = HostLoger.exchange(&loger);
  TDomainListPlus list;
  std::mutex askedLock;
  Lines asked;
  std::promise<void> questionOpen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first question blocks, so a second question, if one started, would finish at once and
  // show up in asked.
  list.SetOnConfirmDomain([&](const std::string&, const std::string& domain) {
    bool first = false;
    {
      std::lock_guard lock(askedLock);
      asked.push_back(domain);
      first = asked.size() == 1;
    }
    if (first) {
      questionOpen.set_value();
      released.wait();
    }
    return true;
  });

  auto open =
      std::async(std::launch::async, [&] { return list.IsAllowed("http://a.example", ""); });
  questionOpen.get_future().wait();
  // Another domain while a question is open: refused at once and logged as CANCELED. ConfirmDomain
  // called directly is refused the same way.
  const bool other = list.IsAllowed("", "https://B.example:444/page");
  const bool direct = list.ConfirmDomain("http://c.example", "c.example");
  release.set_value();
  const bool first = open.get();
  // Once the first question has ended, the same request asks and is added, logged as ADDED with
  // its port.
  const bool later = list.IsAllowed("", "https://B.example:444/page");
  HostLoger.store(previous);

  EXPECT_TRUE(first);
  EXPECT_FALSE(other);
  EXPECT_FALSE(direct);
  EXPECT_TRUE(later);
  EXPECT_EQ(asked, (Lines{"a.example", "b.example:444"}));
  EXPECT_EQ(list.Lines(), (Lines{"a.example", "b.example:444"}));
  EXPECT_EQ(sink.Find("Trusted domain CANCELED: b.example:444").size(), 1u);
  EXPECT_EQ(sink.Find("Trusted domain ADDED: b.example:444").size(), 1u);
}

// Readers run while the lines alternate between two texts 2000 times. Each read must match one
// whole state, never a mix, and the server host and the refusal of an unlisted host must hold
// throughout.
TEST(DomainListPlusConcurrentTest, Readers_ConcurrentWithLineReplacement_SeeWholeStatesOnly) {
  TDomainListPlus list;
  const std::string textA = "a.example;b.example";
  const std::string textB = "c.example";
  const Lines originsA{kServer, "a.example", "b.example"};
  const Lines originsB{kServer, "c.example"};
  list.ReplaceDomains(textA);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Lines origins = list.Origins();
        if (origins != originsA && origins != originsB) ++torn;
        const std::string text = list.DelimitedText();
        if (text != textA && text != textB) ++torn;
        if (!list.IsAllowed("https://" + kServer + ":11742", "")) ++torn;
        if (list.GetAllowOrigin("http://evil.example") != "null") ++torn;
        // Results not checked; these calls only add concurrent reads through the other entry
        // points.
        list.IsListed("http://a.example");
        list.Count();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) list.ReplaceDomains(i % 2 ? textA : textB);
  stop = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace dravik
