// Generated messages through the guest-side builder and the parser: every
// count from 0 to 9 per kind, pid on and off, C modes 0-5, domain and TIPC.
#include <random>

#include "ipc_fixture.h"

namespace {

// The request's args pointer refers to the array in this same struct, so a copied Generated would
// still point into the first one. The session flag is separate from q.domain because a domain
// session can also receive messages without a domain header.
struct Generated {
  guest_ipc::Request q;
  u8 args[64];
  bool domain_session;
};

// The low n bits of a draw. Shifting a 64-bit value by 64 is undefined, so that width returns the
// draw whole.
u64 bits(std::mt19937_64& rng, u32 n) { return n >= 64 ? rng() : rng() & ((u64{1} << n) - 1); }

// The widths are what a descriptor of these kinds can hold; a wider value could not come back
// unchanged. Braced initialisers are evaluated left to right, which keeps the draws in a fixed
// order.
guest_ipc::Buffer abw(std::mt19937_64& rng) { return {bits(rng, 39), bits(rng, 36), static_cast<u32>(bits(rng, 2))}; }

void generate(std::mt19937_64& rng, Generated* g) {
  guest_ipc::Request& q = g->q;
  // The same object is used for every message, so the last one's fields are cleared first.
  q = {};
  const u32 shape = static_cast<u32>(rng() % 3);  // plain CMIF, domain, TIPC
  g->domain_session = shape == 1;
  q.domain = shape == 1;
  q.type = shape == 2 ? guest_ipc::type_tipc_base + static_cast<u32>(rng() % 32) : (rng() & 1 ? 4 : 6);
  if (shape == 0 && rng() % 4 == 0) q.type = static_cast<u32>(rng() % 4) * 2 + 1;  // 1, 3, 5, 7
  // A domain session reads no domain header from TIPC or other types.
  if (q.type != 4 && q.type != 6 && rng() & 1) g->domain_session = true;
  q.command = static_cast<u32>(rng());
  q.token = static_cast<u32>(rng());
  q.send_pid = rng() & 1;
  q.pid = rng();
  // Counts go up to 9, one more than the 8 the parser keeps, so that cutting off the ninth is
  // tested too.
  q.copy_count = static_cast<u32>(rng() % 10);
  q.move_count = static_cast<u32>(rng() % 10);
  // Nine entries are filled whatever the counts are, enough for the largest of them.
  for (u32 i = 0; i < 9; i++) {
    q.copy_handles[i] = static_cast<u32>(rng());
    q.move_handles[i] = static_cast<u32>(rng());
    q.x[i] = {bits(rng, 39), bits(rng, 16), static_cast<u32>(bits(rng, 9))};
    q.a[i] = abw(rng);
    q.b[i] = abw(rng);
    q.w[i] = abw(rng);
    q.c[i] = {bits(rng, 48), bits(rng, 16), 0};
  }
  q.x_count = static_cast<u32>(rng() % 10);
  q.a_count = static_cast<u32>(rng() % 10);
  q.b_count = static_cast<u32>(rng() % 10);
  q.w_count = static_cast<u32>(rng() % 10);
  q.c_mode = static_cast<u32>(rng() % 6);
  q.domain_command = rng() & 1 ? guest_ipc::domain_send : guest_ipc::domain_close;
  q.object_id = static_cast<u32>(rng());
  q.in_object_count = static_cast<u32>(rng() % 10);
  for (u32 i = 0; i < 9; i++) q.in_objects[i] = static_cast<u32>(rng());
  q.args_size = static_cast<u32>(rng() % 33);
  for (u8& b : g->args) b = static_cast<u8>(rng());
  q.args = g->args;
  q.slack_words = static_cast<u32>(rng() % 5);
}

u32 kept(u32 n) { return n < 8 ? n : 8; }

// Without flags the parsed field must be 0: C has none, and those of X are compared with
// x_counters instead. Entries past the eighth are not looked at.
void expect_buffers(const IpcRequest& r, i32 first, i32 count, const guest_ipc::Buffer* want, u32 n, bool flags) {
  ASSERT_EQ(count, static_cast<i32>(kept(n)));
  for (i32 i = 0; i < count; i++) {
    EXPECT_EQ(r.buffers[first + i].address, want[i].address) << i;
    EXPECT_EQ(r.buffers[first + i].size, want[i].size) << i;
    EXPECT_EQ(r.buffers[first + i].flags, flags ? want[i].flags : 0) << i;
  }
}

TEST(CodecRoundTrip, GeneratedMessagesParseBackToWhatWasBuilt) {
  // A fixed seed, so a failing message turns up again at the same number.
  std::mt19937_64 rng(20261226);
  Generated g;
  u32 tried = 0;
  // Only messages that were built count as done, while tried also counts those that did not fit.
  // The final check that tried exceeds 20000 thus proves at least one refusal.
  for (u32 done = 0; done < 20000; tried++) {
    generate(rng, &g);
    Message m;
    if (!guest_ipc::build(g.q, m.words, guest_ipc::message_words)) continue;  // more than one message holds
    done++;
    const guest_ipc::Request& q = g.q;
    LooseSession session(g.domain_session);
    auto r = parse(m, &session.session);
    SCOPED_TRACE(testing::Message() << "message " << done << ":" << m.dump());

    EXPECT_EQ(r->type, q.type);
    EXPECT_EQ(r->has_pid, q.send_pid ? 1u : 0u);
    // The generator draws a pid even when none is sent, so it is compared only if the message
    // carries it.
    if (q.send_pid) {
      EXPECT_EQ(r->pid, q.pid);
    }
    ASSERT_EQ(r->copy_count, kept(q.copy_count));
    ASSERT_EQ(r->move_count, kept(q.move_count));
    for (u32 i = 0; i < r->copy_count; i++) EXPECT_EQ(r->copy_handles[i], q.copy_handles[i]);
    for (u32 i = 0; i < r->move_count; i++) EXPECT_EQ(r->move_handles[i], q.move_handles[i]);
    expect_buffers(*r, ipc_buffers_x, r->x_count, q.x, q.x_count, false);
    for (i32 i = 0; i < r->x_count; i++) EXPECT_EQ(r->x_counters[i], q.x[i].flags);
    expect_buffers(*r, ipc_buffers_a, r->a_count, q.a, q.a_count, true);
    expect_buffers(*r, ipc_buffers_b, r->b_count, q.b, q.b_count, true);
    expect_buffers(*r, ipc_buffers_w, r->w_count, q.w, q.w_count, true);
    expect_buffers(*r, ipc_buffers_c, r->c_count, q.c, guest_ipc::c_count(q.c_mode), false);

    if (q.type >= 16) {
      EXPECT_EQ(r->is_tipc, 1u);
      // TIPC has no command word here: the type carries the command, so type 20 means command 4.
      EXPECT_EQ(r->command, q.type - 16);
      EXPECT_EQ(r->domain_command, 0);
    } else {
      EXPECT_EQ(r->is_tipc, 0u);
      EXPECT_EQ(r->command, q.command);
      EXPECT_EQ(r->token, q.token);
      if (q.domain) {
        // Stored one higher than in the message, which leaves 0 to mean no domain header.
        EXPECT_EQ(r->domain_command, q.domain_command + 1);
        EXPECT_EQ(r->domain_object_id, q.object_id);
        ASSERT_EQ(r->domain_in_count, kept(q.in_object_count));
        for (u32 i = 0; i < r->domain_in_count; i++) EXPECT_EQ(r->domain_in_objects[i], q.in_objects[i]);
      } else {
        EXPECT_EQ(r->domain_command, 0);
      }
    }
    EXPECT_EQ(std::memcmp(r->data, g.args, q.args_size), 0);
    // A failed ASSERT in expect_buffers leaves only that helper, so the loop itself has to stop at
    // the first bad message.
    if (HasFailure()) break;
  }
  // The generator reaches the far ends: most shapes fit, some do not.
  EXPECT_GT(tried, 20000u);
}

}  // namespace
