// The round robin that picks which stream sends next, driven as QUIC's write loop drives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/core/send_scheduler.hpp"

namespace vesk::core::test {
namespace {

struct Streams {
  std::shared_ptr<detail::ChunkPool> pool = std::make_shared<detail::ChunkPool>();
  std::vector<std::unique_ptr<SendHalf>> all;
  SendScheduler sched;

  SendHalf& add(std::size_t bytes, bool fin = false) {
    all.push_back(std::make_unique<SendHalf>(static_cast<std::int64_t>(all.size() * 4), pool));
    SendHalf& s = *all.back();
    const std::vector<std::uint8_t> data(bytes, 0x5a);
    s.send_buf.append(data);
    s.fin_requested = fin;
    sched.schedule(s);
    return s;
  }
  // One packet's worth from the current stream, as the write loop takes it; the order of the streams served.
  std::string serve(int packets, std::size_t per_packet) {
    std::string order;
    for (int i = 0; i < packets; ++i) {
      SendHalf* s = sched.current();
      if (!s) break;
      const std::size_t n = std::min(per_packet, s->unsent());
      order += static_cast<char>('a' + s->id / 4);
      sched.written(s->id, n, s->fin_requested && n == s->unsent());
    }
    return order;
  }
};

TEST(SendScheduler, ABulkStreamTakesTurnsWithSmallOnes) {
  Streams st;
  st.add(100'000);
  st.add(1000);
  st.add(2500, true);
  // The bulk stream a goes behind the others after each packet; b is done after one, c after three (its FIN
  // riding on its last bytes), and then a has the link to itself.
  EXPECT_EQ(st.serve(9, 1000), "abcacacaa");
  EXPECT_TRUE(st.all[2]->fin_sent);
  EXPECT_FALSE(st.all[1]->in_sched);
  EXPECT_TRUE(st.all[0]->in_sched);
}

TEST(SendScheduler, ABlockedStreamWaitsOutOfTheRotationUntilRescheduled) {
  Streams st;
  SendHalf& a = st.add(5000);
  st.add(5000);
  ASSERT_EQ(st.sched.current(), &a);
  EXPECT_EQ(st.sched.block(a.id), &a);
  EXPECT_TRUE(a.flow_blocked);
  EXPECT_FALSE(a.in_sched);
  EXPECT_EQ(st.serve(3, 1000), "bbb");
  st.sched.schedule(a);  // still blocked: stays out
  EXPECT_EQ(st.serve(1, 1000), "b");
  a.flow_blocked = false;  // credit came
  st.sched.schedule(a);
  EXPECT_EQ(st.serve(4, 1000), "baaa");
  // Turns end only for the current stream: a late word about another changes nothing.
  EXPECT_EQ(st.sched.block(st.all[1]->id), nullptr);
  EXPECT_EQ(st.sched.shut(st.all[1]->id), nullptr);
}

TEST(SendScheduler, StreamsThatNoLongerWantToSendLeaveOnTheirOwn) {
  Streams st;
  SendHalf& a = st.add(3000);
  SendHalf& b = st.add(3000);
  SendHalf& c = st.add(0, true);  // a FIN alone is something to send
  SendHalf& d = st.add(0);        // nothing at all is not
  EXPECT_FALSE(d.in_sched);
  st.sched.unschedule(b);
  EXPECT_FALSE(b.in_sched);
  a.send_done = true;  // reset meanwhile
  EXPECT_EQ(st.sched.current(), &c);
  EXPECT_FALSE(a.in_sched);
  EXPECT_EQ(st.sched.shut(c.id), &c);
  EXPECT_TRUE(c.send_done);
  EXPECT_EQ(st.sched.current(), nullptr);
  // Sent bytes are no longer unsent, acknowledged or not.
  st.sched.schedule(b);
  st.sched.written(b.id, 1200, false);
  EXPECT_EQ(b.unsent(), 1800u);
  EXPECT_TRUE(b.in_sched);
}

}  // namespace
}  // namespace vesk::core::test
