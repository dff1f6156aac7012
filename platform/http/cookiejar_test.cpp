/*
 * Checks the cookie jar against real files, and the Set-Cookie and date parsers on bare strings.
 * The fixture gives each test its own directory and a clock it can move. Its helpers parse
 * Set-Cookie lines into one SetCookies call and join what Cookies returns into a single string, so
 * an expectation covers both which cookies match and their order. Opening a second jar on the same
 * path shows what really reached the disk.
 */
#include "platform/http/cookiejar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; remove_all below
    // clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("zhttp-cookies-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "cookies.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<PersistentCookieJar> open() {
    // The clock reads now_ at each call, so moving now_ also moves time for jars that are already
    // open. The lambda holds `this`, so a jar must not be used after its fixture is gone.
    auto jar = PersistentCookieJar::Open(path_, [this] { return now_; });
    EXPECT_TRUE(jar.ok()) << jar.error().Text();
    return jar.ok() ? *jar : nullptr;
  }

  // Dereferences the parse result unchecked, so it takes valid URLs only.
  static URL url(const char* s) { return *ParseURL(s); }

  // All lines go into one SetCookies call, as if one response had carried them. A line that does
  // not parse fails the test, but the others are still stored.
  static void set(PersistentCookieJar& jar, const char* u, std::initializer_list<const char*> lines) {
    std::vector<Cookie> cs;
    for (const char* l : lines) {
      auto c = ParseSetCookie(l);
      EXPECT_TRUE(c.has_value()) << l;
      if (c) cs.push_back(*c);
    }
    jar.SetCookies(url(u), cs);
  }

  static std::string header(PersistentCookieJar& jar, const char* u) {
    std::string out;
    for (const auto& c : jar.Cookies(url(u))) out += (out.empty() ? "" : "; ") + c.name + "=" + c.value;
    return out;
  }

  fs::path dir_;
  std::string path_;
  // A fixed start in January 2027 keeps expiry independent of the real date: an Expires in 2099
  // lies ahead of it, one in 1970 behind.
  Clock::time_point now_ = Clock::from_time_t(1'800'000'000);
};

TEST_F(CookieJarTest, DomainPathSecureMatching) {
  auto jar = open();
  set(*jar, "https://www.example.test/app/page",
      {"host=1; Path=/", "dom=2; Domain=.Example.TEST; Path=/", "api=3; Path=/api", "sec=4; Secure; Path=/", "dir=5",
       "foreign=6; Domain=other.test", "tld=7; Domain=test"});
  // Longer paths come first, and equal paths keep creation order: api=3 precedes host=1 although
  // it was set later. dir=5 names no Path and takes /app from the request path /app/page, so
  // /app/x gets it and /application does not. foreign=6 and tld=7 must not show up anywhere.
  struct Case {
    const char* u;
    const char* want;
  } cases[] = {
      {"https://www.example.test/app/x", "dir=5; host=1; dom=2; sec=4"},
      {"http://www.example.test/app/x", "dir=5; host=1; dom=2"},
      {"https://sub.www.example.test/", "dom=2"},
      {"https://example.test/", "dom=2"},
      {"https://www.example.test/api/v1", "api=3; host=1; dom=2; sec=4"},
      {"https://www.example.test/apix", "host=1; dom=2; sec=4"},
      {"https://www.example.test/application", "host=1; dom=2; sec=4"},
      {"https://other.test/", ""},
      {"https://notexample.test/", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(header(*jar, tc.u), tc.want) << tc.u;
}

TEST_F(CookieJarTest, IPHostsTakeHostOnlyCookies) {
  auto jar = open();
  set(*jar, "http://127.0.0.1:8080/", {"a=1; Domain=127.0.0.1", "b=2; Domain=0.0.1"});
  EXPECT_EQ(header(*jar, "http://127.0.0.1:9/"), "a=1");
  EXPECT_EQ(header(*jar, "http://127.0.0.2/"), "");
}

TEST_F(CookieJarTest, ExpiryReplacementAndDeletion) {
  auto jar = open();
  set(*jar, "http://h.test/", {"a=1; Max-Age=60", "b=2; Expires=Wed, 21 Oct 2099 07:28:00 GMT", "c=3"});
  EXPECT_EQ(header(*jar, "http://h.test/"), "a=1; b=2; c=3");
  set(*jar, "http://h.test/", {"c=new"});
  // The same name, domain and path replace the stored value; a second c is not added.
  EXPECT_EQ(header(*jar, "http://h.test/"), "a=1; b=2; c=new");
  // One second past a's Max-Age of 60.
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(header(*jar, "http://h.test/"), "b=2; c=new");
  set(*jar, "http://h.test/", {"b=x; Max-Age=0", "c=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  // Max-Age=0 and an Expires in the past both delete the stored cookie; the new value x is not
  // kept.
  EXPECT_EQ(header(*jar, "http://h.test/"), "");
}

TEST_F(CookieJarTest, ReloadKeepsCookiesAndDropsExpiredOnes) {
  {
    // The inner scope destroys this jar, so the one opened further down can only know what the
    // file holds.
    auto jar = open();
    set(*jar, "https://h.test/p/q", {"keep=1; Max-Age=3600; Secure; HttpOnly", "short=2; Max-Age=10", "s=3"});
  }
  struct stat st {};
  // lstat does not follow links, so a link to a regular file would fail the check below.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left beside the jar.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Past short's 10 seconds but well within keep's 3600; s has no expiry and stays, which leaves
  // two.
  now_ += std::chrono::seconds(11);
  auto jar = open();
  EXPECT_EQ(jar->Size(), 2u);
  EXPECT_EQ(header(*jar, "https://h.test/p/"), "keep=1; s=3");
  EXPECT_EQ(header(*jar, "http://h.test/p/"), "s=3");
}

TEST_F(CookieJarTest, BadFilesAndPaths) {
  {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the jar opens it.
    std::ofstream(path_) << "{not json";
    auto jar = open();
    EXPECT_EQ(jar->Size(), 0u);
    set(*jar, "http://h.test/", {"a=1"});
  }
  // The set above replaced the unparsable text with a valid file, so a fresh jar finds the one
  // cookie.
  EXPECT_EQ(open()->Size(), 1u);

  // Entries that could not be sent safely are skipped when loading.
  std::ofstream(path_) << R"({"cookies":[{"name":"ok","value":"1","domain":"h.test","path":"/"},
    {"name":"bad","value":"x\r\nInjected: 1","domain":"h.test","path":"/"},
    {"name":"a b","value":"1","domain":"h.test","path":"/"}, 5]})";
  // Skipped are a value with CR LF, a name with a space and an element that is not an object; one
  // bad entry does not cost the good one.
  EXPECT_EQ(header(*open(), "http://h.test/"), "ok=1");

  // A link in place of the file is refused.
  fs::path target = dir_ / "elsewhere.json";
  // The target exists and holds valid JSON, so the refusal below comes from the link and not from
  // a missing or broken file.
  std::ofstream(target) << "{}";
  fs::remove(path_);
  fs::create_symlink(target, path_);
  // Called directly because the open() helper expects success.
  EXPECT_FALSE(PersistentCookieJar::Open(path_).ok());
  EXPECT_FALSE(PersistentCookieJar::Open("").ok());
}

TEST_F(CookieJarTest, BoundsPerDomainAndSize) {
  auto jar = open();
  std::vector<Cookie> cs;
  for (int i = 0; i < 60; ++i) cs.push_back(*ParseSetCookie("c" + std::to_string(i) + "=v"));
  // Name and value come to 5004 bytes, over the bound of 4096. The parser accepts the line, so it
  // is the jar that has to turn it away.
  cs.push_back(*ParseSetCookie("huge=" + std::string(5000, 'x')));
  jar->SetCookies(url("http://h.test/"), cs);
  EXPECT_EQ(jar->Size(), 50u);
  auto sent = jar->Cookies(url("http://h.test/"));
  // Of c0 to c59 the ten oldest are evicted, which leaves c10 in front. Had huge been stored, c11
  // would be first.
  EXPECT_EQ(sent.front().name, "c10");
}

TEST(CookieParseTest, SetCookieLines) {
  auto c = ParseSetCookie(" sid = \"abc\" ; path=/x; DOMAIN=.a.test; max-age=5; secure; HttpOnly; Unknown=1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  // Blanks around name and value are trimmed, but the quotes belong to the value.
  EXPECT_EQ(c->value, "\"abc\"");
  EXPECT_EQ(c->path, "/x");
  EXPECT_EQ(c->domain, ".a.test");
  EXPECT_EQ(c->maxAge, 5);
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->httpOnly);
  EXPECT_FALSE(ParseSetCookie("novalue"));
  EXPECT_FALSE(ParseSetCookie("bad name=1"));
  EXPECT_FALSE(ParseSetCookie("a=b c"));
  // Any negative age is expected to read as -1, while a Max-Age that is not a number is ignored
  // and the cookie itself kept.
  EXPECT_EQ(ParseSetCookie("a=1; Max-Age=-3")->maxAge, -1);
  EXPECT_FALSE(ParseSetCookie("a=1; Max-Age=soon")->maxAge);
}

TEST(CookieParseTest, Dates) {
  auto want = Clock::from_time_t(1445412480);  // 2015-10-21 07:28:00 UTC
  // Four spellings of one instant: the usual form, the older one with a two-digit year (15 means
  // 2015), the asctime order, and one without weekday or zone.
  for (const char* s : {"Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
                        "Wed Oct 21 07:28:00 2015", "21 oct 2015 07:28:00"}) {
    auto t = ParseCookieDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // A day of 32 or an hour of 25 is refused, not carried over into the next month or day.
  for (const char* s : {"", "tomorrow", "Wed, 32 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 25:28:00 GMT"}) {
    EXPECT_FALSE(ParseCookieDate(s)) << s;
  }
}

TEST(CookieParseTest, DatesBeyondTheClockStandAtItsEnds) {
  // A clock counting nanoseconds in 64 bits spans roughly 1677 to 2262, so both dates here lie
  // outside it. They must stop at the nearest end; wrapping round would turn a far future into the
  // past.
  auto late = ParseCookieDate("Wed, 22 Oct 4074 07:28:00 GMT");
  ASSERT_TRUE(late);
  EXPECT_GT(*late, Clock::from_time_t(9'000'000'000));  // after 2255
  auto early = ParseCookieDate("Mon, 01 Jan 1601 00:00:00 GMT");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, Clock::from_time_t(-9'000'000'000));  // before 1685
}

TEST_F(CookieJarTest, FarFutureExpiryKeepsTheCookie) {
  auto jar = open();
  set(*jar, "http://www.example.test/", {"far=1; Expires=Wed, 22 Oct 4074 07:28:00 GMT"});
  EXPECT_EQ(header(*jar, "http://www.example.test/"), "far=1");
  // The second jar checks that the extreme expiry also survives being written and read back.
  EXPECT_EQ(header(*open(), "http://www.example.test/"), "far=1");
}

// Paths are kept in their escaped form, as they go on the request line, so a
// byte that is not UTF-8 neither breaks the file nor stops the matching.
TEST_F(CookieJarTest, PathsWithBytesOutsideUTF8AreStoredEscaped) {
  auto jar = open();
  set(*jar, "http://www.example.test/\xff/page", {"dir=1"});
  set(*jar, "http://www.example.test/", {"attr=2; Path=/\xfe", "plain=3; Path=/"});
  ASSERT_TRUE(jar->Save().ok());
  auto again = open();
  // The live jar and the reloaded one must answer alike, so the escaped path has to come through
  // the file unchanged.
  for (auto* j : {jar.get(), again.get()}) {
    EXPECT_EQ(header(*j, "http://www.example.test/\xff/other"), "dir=1; plain=3");
    // The raw byte 0xff and its escape %FF name the same path, so both requests get dir=1.
    EXPECT_EQ(header(*j, "http://www.example.test/%FF/other"), "dir=1; plain=3");
    EXPECT_EQ(header(*j, "http://www.example.test/\xfe"), "attr=2; plain=3");
  }
}

}  // namespace
}  // namespace http
