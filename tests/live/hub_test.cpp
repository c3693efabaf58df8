// The broadcast hub: fan-out, the four-message bound, closing, and races.
#include "live/hub.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/fd_wait.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/sample_fixture.hpp"

namespace rozi::live {
namespace {

// A broadcast whose stored text is s (the hub never looks inside).
Message msg(const std::string& s) {
  // The record is filled through a non-const pointer first, because the finished message is a
  // shared pointer to a const Broadcast.
  auto e = std::make_shared<telemetry::EncodedSample>();
  e->json = s;
  return std::make_shared<const Broadcast>(std::move(e));
}

// Empties the queue in the order Pop hands messages out. A null Pop ends the loop, so an empty
// queue gives an empty vector.
std::vector<std::string> drain(SubscriberQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.Pop()) out.push_back(m->Sample().json);
  return out;
}

// The wake-up counter: how many signals since the last read (0: none).
uint64_t takeWakes(const Hub& hub) {
  // Reading also resets the counter, so a later check for readability sees only signals sent after
  // this call. A failed or short read is reported as 0.
  uint64_t n = 0;
  return ::read(hub.WakeFd(), &n, sizeof n) == sizeof n ? n : 0;
}

TEST(Hub, EverySubscriberGetsTheSameRecordWithOneWakeUp) {
  Hub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  auto c = hub.Subscribe();
  const telemetry::Sample sample = testsupport::FullSample();
  const auto record = telemetry::MakeSharedSample(sample);
  hub.Broadcast(record);
  ASSERT_TRUE(testsupport::WaitReadable(hub.WakeFd(), 0));
  EXPECT_EQ(takeWakes(hub), 1u) << "one signal per broadcast, however many subscribers";
  const Message ma = a->Pop();
  const Message mb = b->Pop();
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma, mb) << "one broadcast object, shared";
  EXPECT_EQ(&ma->Sample(), record.get()) << "the sampler's record itself, not a copy";
  EXPECT_EQ(ma->Sample().json, *testsupport::EncodeSample(sample));
  EXPECT_FALSE(testsupport::WaitReadable(hub.WakeFd(), 0)) << "nothing more to read";

  // The wire form is made once and shared by every reader.
  int made = 0;
  // Counts its own runs, so the test can tell a string handed out again from one built twice with
  // equal text.
  const auto make = [&](const telemetry::EncodedSample& e) {
    ++made;
    return "<" + e.json + ">";
  };
  const std::string& wa = ma->Wire(make);
  const std::string& wb = mb->Wire(make);
  EXPECT_EQ(&wa, &wb);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(wa, "<" + record->json + ">");
  for (auto& q : {a, b, c}) hub.Unsubscribe(q);
}

TEST(Hub, NoWakeUpWhenNoQueueTakesTheBroadcast) {
  Hub hub;
  hub.BroadcastMessage(msg("nobody"));
  EXPECT_FALSE(testsupport::WaitReadable(hub.WakeFd(), 0)) << "no subscriber";
  auto q = hub.Subscribe();
  // Four messages fill the queue and each adds 1 to the counter, so one read returns 4. That read
  // also clears it; otherwise the descriptor would still be readable after the refused fifth
  // message.
  for (int i = 0; i < 4; ++i) hub.BroadcastMessage(msg(std::to_string(i)));
  EXPECT_EQ(takeWakes(hub), 4u);
  hub.BroadcastMessage(msg("full"));
  EXPECT_FALSE(testsupport::WaitReadable(hub.WakeFd(), 0)) << "the only queue is full";
  hub.Unsubscribe(q);
}

TEST(Hub, StalledSubscriberKeepsItsFirstFourAndMissesTheRest) {
  Hub hub;
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  std::vector<std::string> fastGot;
  // The fast queue is emptied every round and never holds more than one message. The slow one is
  // not read, so it takes 1 to 4 and refuses 5 to 10; draining it afterwards makes room for 11.
  for (int i = 1; i <= 10; ++i) {
    hub.BroadcastMessage(msg(std::to_string(i)));
    for (auto& m : drain(*fast)) fastGot.push_back(m);
  }
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(fastGot.size(), 10u);
  hub.BroadcastMessage(msg("11"));
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"11"})) << "after reading again, current messages arrive";
  hub.Unsubscribe(slow);
  hub.Unsubscribe(fast);
}

TEST(Hub, UnsubscribeClosesAndLaterBroadcastsSkipTheQueue) {
  Hub hub;
  auto q = hub.Subscribe();
  auto other = hub.Subscribe();
  hub.Unsubscribe(q);
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(hub.Subscribers(), 1u);
  hub.BroadcastMessage(msg("late"));
  EXPECT_EQ(q->Pop(), nullptr) << "a closed queue is offered nothing";
  EXPECT_EQ(drain(*other), std::vector<std::string>{"late"}) << "the one that stays still gets it";
  hub.Unsubscribe(q);  // a second time changes nothing
  EXPECT_EQ(hub.Subscribers(), 1u);
  hub.Unsubscribe(other);
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST(Hub, ConcurrentSubscribeUnsubscribeAndBroadcastNeverOfferToAClosedQueue) {
  Hub hub;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    int i = 0;
    while (!stop) hub.BroadcastMessage(msg(std::to_string(i++)));
  });
  struct Closed {
    // Holding the queue keeps it alive past its close, so its count can be read again once all
    // broadcasting is over.
    std::shared_ptr<SubscriberQueue> q;
    uint32_t acceptedAtClose;
  };
  // One list per client thread, sized before any thread starts: each thread appends to its own
  // list without a lock, and the lists are read only after the joins.
  std::vector<std::vector<Closed>> closed(4);
  std::vector<std::thread> clients;
  for (size_t t = 0; t < closed.size(); ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        auto q = hub.Subscribe();
        // The first round waits for a message, so the race is a real one.
        if (round == 0) {
          EXPECT_TRUE(testsupport::WaitFor([&] { return q->Accepted() > 0; }));
        }
        for (int k = 0; k < 3; ++k) drain(*q);
        hub.Unsubscribe(q);
        // The count is taken after Unsubscribe returns. Taken before, it would miss a message
        // accepted between the two calls, and the final comparison would fail without cause.
        closed[t].push_back({q, q->Accepted()});
      }
    });
  }
  for (auto& c : clients) c.join();
  // Keep broadcasting a while after the last close: none of it may land.
  for (int i = 0; i < 1000; ++i) hub.BroadcastMessage(msg("after"));
  // The producer stops only after the clients are joined, since each client's first round waits
  // for a message. Its own join comes before the counts are compared, so no broadcast is still
  // running then.
  stop = true;
  producer.join();
  size_t delivered = 0;
  for (const auto& list : closed) {
    for (const auto& c : list) {
      EXPECT_EQ(c.q->Accepted(), c.acceptedAtClose) << "a message was offered to a closed queue";
      delivered += c.acceptedAtClose;  // counts include messages drained before the close
    }
  }
  EXPECT_GT(delivered, 0u) << "the producer really raced the subscribers";
  EXPECT_EQ(hub.Subscribers(), 0u);
}

}  // namespace
}  // namespace rozi::live
