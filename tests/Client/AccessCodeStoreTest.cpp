// The stored access codes reached off the caller's thread: calls run one at a time in the order they were
// made, answers come back on the caller's queue, and a store closing while the keyring keeps a call (a
// prompt nobody answers) ends promptly and answers nothing more.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinClient/AccessCodeStore.h"
#include "KelvarinPlatform/Fake/FakeSecretStore.h"
#include "Support/Eventually.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

class AccessCodeStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { secrets->release(); }

  // Runs the store's answers on this thread until `condition` holds.
  bool answered(const std::function<bool()>& condition) { return test::eventuallyRunning(*replies, condition); }

  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  std::shared_ptr<MainQueue> replies = std::make_shared<MainQueue>();
};

TEST_F(AccessCodeStoreTest, CallsRunInOrderAndAnswerOnTheCallersQueue) {
  AccessCodeStore store(secrets, replies);
  std::vector<std::string> answers;
  const auto thisThread = std::this_thread::get_id();
  const auto loaded = [&](std::optional<std::string> code) {
    EXPECT_EQ(std::this_thread::get_id(), thisThread);
    answers.push_back(code.value_or("(none)"));
  };
  store.load("a", loaded);
  store.save("482913", "a", [&](const platform::SecretStore::Saved& saved) {
    answers.push_back(saved.stored ? "saved" : "not saved: " + saved.failure);
  });
  store.load("a", loaded);
  store.remove("a");
  store.load("a", loaded);
  ASSERT_TRUE(answered([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"(none)", "saved", "482913", "(none)"}));
  EXPECT_EQ(secrets->stored(std::string(AccessCodeStore::service), "a"), std::nullopt);

  // A keyring that refuses: the answer says why.
  secrets->refuse = true;
  std::optional<platform::SecretStore::Saved> refused;
  store.save("482913", "a", [&](const platform::SecretStore::Saved& saved) { refused = saved; });
  ASSERT_TRUE(answered([&] { return refused.has_value(); }));
  EXPECT_FALSE(refused->stored);
  EXPECT_EQ(refused->failure, "the keyring's prompt was dismissed");
}

TEST_F(AccessCodeStoreTest, WhetherACodeIsKeptIsGuessedFromTheKeyringAndThenTakenFromEachSave) {
  struct Case {
    std::string name;
    bool available, keyringMissing, guess;
  };
  for (const Case& c : {Case{"no secret keeper", false, false, false}, Case{"no default keyring", true, true, false},
                        Case{"a keyring", true, false, true}}) {
    SCOPED_TRACE(c.name);
    secrets = std::make_shared<platform::FakeSecretStore>();
    secrets->available = c.available;
    secrets->keyringMissing = c.keyringMissing;
    AccessCodeStore store(secrets, replies);
    bool loaded = false;
    store.load("a", [&](std::optional<std::string>) { loaded = true; });
    ASSERT_TRUE(answered([&] { return loaded; }));
    EXPECT_EQ(store.canKeep(), c.guess);
  }
  // A save that fails where a keyring is, and one that succeeds: each answer already knows.
  AccessCodeStore store(secrets, replies);
  std::vector<bool> keptWhenAnswered;
  secrets->refuse = true;
  store.save("482913", "a", [&](const platform::SecretStore::Saved&) { keptWhenAnswered.push_back(store.canKeep()); });
  ASSERT_TRUE(answered([&] { return keptWhenAnswered.size() == 1; }));
  secrets->refuse = false;
  store.save("482913", "a", [&](const platform::SecretStore::Saved&) { keptWhenAnswered.push_back(store.canKeep()); });
  ASSERT_TRUE(answered([&] { return keptWhenAnswered.size() == 2; }));
  EXPECT_EQ(keptWhenAnswered, (std::vector<bool>{false, true}));
}

TEST_F(AccessCodeStoreTest, ClosingWhileTheKeyringKeepsACallEndsPromptlyAndAnswersNothingMore) {
  // A keyring that gives up an abandoned call, and one that does not answer at all any more.
  for (const bool ignoresAbandon : {false, true}) {
    SCOPED_TRACE(ignoresAbandon ? "a keyring that no longer answers" : "a keyring that gives up");
    secrets = std::make_shared<platform::FakeSecretStore>();
    secrets->ignoresAbandon = ignoresAbandon;
    secrets->hold();
    bool answeredAtAll = false;
    auto store = std::make_unique<AccessCodeStore>(secrets, replies);
    store->save("482913", "a", [&](const platform::SecretStore::Saved&) { answeredAtAll = true; });
    store->load("b", [&](std::optional<std::string>) { answeredAtAll = true; });
    ASSERT_TRUE(test::eventually([&] { return secrets->waiting() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    store.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    std::printf("closed in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The keyring answers after all: nobody hears it, and the call queued behind it never runs.
    secrets->release();
    ASSERT_TRUE(test::eventually([&] { return secrets->waiting() == 0; }));
    replies->runFor(50ms);
    EXPECT_FALSE(answeredAtAll);
    EXPECT_EQ(secrets->loadCount, 0);
  }
}

TEST_F(AccessCodeStoreTest, ACodeSavedJustBeforeClosingIsStillKept) {
  auto store = std::make_unique<AccessCodeStore>(secrets, replies);
  store->save("482913", "a");
  store.reset();
  EXPECT_EQ(secrets->stored(std::string(AccessCodeStore::service), "a"), std::optional<std::string>("482913"));
}

}  // namespace
}  // namespace kelvarin
