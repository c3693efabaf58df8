// The broadcast hub: fan-out, the four-message bound, closing, and races.
#include "live/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/sample_fixture.hpp"

namespace rozi::live {
namespace {

Message msg(const std::string& s) { return std::make_shared<const std::string>(s); }

std::vector<std::string> drain(SubscriberQueue& q) {
  std::vector<std::string> out;
  q.ClearWake();
  while (auto m = q.Pop()) out.push_back(*m);
  return out;
}

TEST(Hub, EverySubscriberGetsTheSameEncodingOnce) {
  Hub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  const auto sample = testsupport::FullSample();
  hub.Broadcast(sample);
  ASSERT_TRUE(a->WaitReadable(0));
  const auto gotA = drain(*a);
  const auto gotB = drain(*b);
  ASSERT_EQ(gotA.size(), 1u);
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(gotA[0], *telemetry::EncodeSample(sample));
  EXPECT_EQ(gotA[0], gotB[0]);
  EXPECT_FALSE(a->WaitReadable(0)) << "nothing more to read";
  hub.Unsubscribe(a);
  hub.Unsubscribe(b);
}

TEST(Hub, StalledSubscriberKeepsItsFirstFourAndMissesTheRest) {
  Hub hub;
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  std::vector<std::string> fastGot;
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

TEST(Hub, UnencodableSampleGivesAnEmptyMessage) {
  Hub hub;
  auto q = hub.Subscribe();
  auto sample = testsupport::FullSample();
  sample.State.Throttle = std::nan("");
  hub.Broadcast(sample);
  const auto got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "");
  hub.Unsubscribe(q);
}

TEST(Hub, UnsubscribeClosesAndWakesTheReader) {
  Hub hub;
  auto q = hub.Subscribe();
  std::thread reader([&] { EXPECT_TRUE(q->WaitReadable(20000)); });
  hub.Unsubscribe(q);
  reader.join();
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(hub.Subscribers(), 0u);
  hub.BroadcastMessage(msg("late"));
  EXPECT_EQ(q->Pop(), nullptr) << "a closed queue is offered nothing";
}

TEST(Hub, ConcurrentSubscribeUnsubscribeAndBroadcastNeverOfferToAClosedQueue) {
  Hub hub;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    int i = 0;
    while (!stop) hub.BroadcastMessage(msg(std::to_string(i++)));
  });
  struct Closed {
    std::shared_ptr<SubscriberQueue> q;
    uint32_t acceptedAtClose;
  };
  std::vector<std::vector<Closed>> closed(4);
  std::vector<std::thread> clients;
  for (size_t t = 0; t < closed.size(); ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        auto q = hub.Subscribe();
        // The first round waits for a message, so the race is a real one.
        if (round == 0) {
          EXPECT_TRUE(q->WaitReadable(20000));
        }
        for (int k = 0; k < 3; ++k) drain(*q);
        hub.Unsubscribe(q);
        closed[t].push_back({q, q->Accepted()});
      }
    });
  }
  for (auto& c : clients) c.join();
  // Keep broadcasting a while after the last close: none of it may land.
  for (int i = 0; i < 1000; ++i) hub.BroadcastMessage(msg("after"));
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
