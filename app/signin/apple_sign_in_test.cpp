/*
 * Checks the sign-in manager against two doubles: one authorizer that keeps its completions until
 * a test calls them, and one page that records answers as text. Because the manager gets no main
 * function, calling a stored completion answers the page before the call returns, so the tests
 * compare results without waiting. The last test uses the platform's own authorizer instead.
 */
#include "app/signin/apple_sign_in.h"

#include <gtest/gtest.h>

namespace appsignin {
namespace {

using authservices::Scope;
using nlohmann::json;

class PageRecord : public appcommon::PageAnswers {
 public:
  // Flattens an answer into one string, such as "cb4 err {...}". nlohmann::json sorts object keys
  // by default, so the dumped text is stable: "realUserStatus" comes before "user" whatever the
  // order of insertion.
  void sendCallback(const std::string& id, bool ok, const std::optional<json>& payload) override {
    answers.push_back(id + (ok ? " ok " : " err ") + (payload ? payload->dump() : "-"));
  }
  void evaluateScript(const std::string&) override {}
  std::vector<std::string> answers;
};

// Keeps each request for the test to answer.
class DoubleAuthorizer : public authservices::AppleIdAuthorizer {
 public:
  void performRequest(const std::vector<Scope>& scopes, Done done) override {
    requests.push_back(scopes);
    // Completions keep the order of the requests, so dones[1] belongs to the second signIn, and a
    // test may call them in any order.
    dones.push_back(std::move(done));
  }
  std::vector<std::vector<Scope>> requests;
  std::vector<Done> dones;
};

TEST(AppleSignIn, RequestedScopesFromThePagesNumbers) {
  struct Case {
    std::vector<int64_t> numbers;
    std::vector<Scope> scopes;
  };
  // {1, 0} shows that the result's order does not follow the input, and {7} that an unknown number
  // counts as no scope.
  for (const auto& c : std::vector<Case>{{{0}, {Scope::fullName}},
                                         {{1}, {Scope::email}},
                                         {{1, 0}, {Scope::fullName, Scope::email}},
                                         {{}, {Scope::email}},
                                         {{7}, {Scope::email}}}) {
    EXPECT_EQ(AppleSignInManager::requestedScopes(c.numbers), c.scopes) << c.numbers.size();
  }
}

TEST(AppleSignIn, CredentialAnswerCarriesWhatIsPresentAndValid) {
  authservices::AppleIdCredential c;
  c.user = "001234.abcd";
  c.realUserStatus = 2;
  EXPECT_EQ(AppleSignInManager::successAnswer(c), (json{{"user", "001234.abcd"}, {"realUserStatus", 2}}));
  c.email = "a@example.org";
  c.fullName = authservices::PersonName{};  // a name without parts: no "fullName"
  // The explicit length of 5 covers the four letters and the byte 0xff, which cannot occur in
  // UTF-8.
  c.authorizationCode = std::string("code\xff", 5);  // not UTF-8: left out
  c.identityToken = "eyJ.token";
  EXPECT_EQ(AppleSignInManager::successAnswer(c), (json{{"user", "001234.abcd"},
                                                        {"email", "a@example.org"},
                                                        {"identityToken", "eyJ.token"},
                                                        {"realUserStatus", 2}}));
  // Two of the six parts are set, and only these two keys may appear in "fullName".
  c.fullName->givenName = "Ada";
  c.fullName->nameSuffix = "II";
  EXPECT_EQ(AppleSignInManager::successAnswer(c)["fullName"], (json{{"givenName", "Ada"}, {"nameSuffix", "II"}}));
}

TEST(AppleSignIn, OneAnswerPerRequestAndALaterRequestTakesOver) {
  auto auth = std::make_shared<DoubleAuthorizer>();
  auto page = std::make_shared<PageRecord>();
  AppleSignInManager m(auth);
  m.signIn(page, "cb1", {0, 1});
  m.signIn(page, "cb2", {1});
  ASSERT_EQ(auth->dones.size(), 2u);
  authservices::AppleIdCredential c;
  c.user = "u";
  auth->dones[0](authservices::Authorization{c}, std::nullopt);  // the first completion answers cb2
  EXPECT_FALSE(m.pending());
  auth->dones[1](std::nullopt, authservices::AuthorizationError{authservices::kCanceled, "canceled"});  // dropped
  EXPECT_EQ(page->answers, (std::vector<std::string>{R"(cb2 ok {"realUserStatus":0,"user":"u"})"}));

  m.signIn(page, "cb3", {});
  // An Authorization without appleId takes the -1 branch, which reports a failure although the
  // platform reported no error.
  auth->dones[2](authservices::Authorization{}, std::nullopt);  // not an Apple ID credential
  EXPECT_EQ(page->answers.back(), R"(cb3 err {"error":-1,"message":"unexpected Apple credential type"})");
  m.signIn(page, "cb4", {});
  auth->dones[3](std::nullopt, authservices::AuthorizationError{authservices::kCanceled, "The user canceled."});
  EXPECT_EQ(page->answers.back(), R"(cb4 err {"error":1001,"message":"The user canceled."})");
}

TEST(AppleSignIn, BridgeGoneDropsTheAnswer) {
  auto auth = std::make_shared<DoubleAuthorizer>();
  auto page = std::make_shared<PageRecord>();
  AppleSignInManager m(auth);
  m.signIn(page, "cb1", {});
  auto kept = page;
  page.reset();
  // The weak pointer expires only if the manager holds no strong reference to the page. The
  // completion then has nobody to answer but must still clear the pending request.
  std::weak_ptr<PageRecord> weak = kept;
  kept.reset();
  ASSERT_TRUE(weak.expired());
  auth->dones[0](std::nullopt, authservices::AuthorizationError{1, "x"});
  EXPECT_FALSE(m.pending());
}

TEST(AppleSignIn, NotAvailableOnThisSystem) {
  auto page = std::make_shared<PageRecord>();
  AppleSignInManager m(authservices::SystemAppleIdAuthorizer());
  // The answer is compared right after signIn, which relies on this authorizer replying within the
  // call.
  m.signIn(page, "cb1", {0});
  EXPECT_EQ(page->answers,
            (std::vector<std::string>{R"(cb1 err {"error":1003,"message":"Sign in with Apple is not available on this system"})"}));
  EXPECT_FALSE(m.pending());
}

}  // namespace
}  // namespace appsignin
