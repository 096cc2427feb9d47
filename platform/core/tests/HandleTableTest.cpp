// The handle table: values handed out once, found until removed, and safe from several threads.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/HandleTable.h"

namespace {

struct Object;
using Handle = Object*;

TEST(HandleTable, HandlesAreFoundUntilRemovedAndNeverGivenAgain) {
  // The table is built with base 0x1000. Handles start at the base and step by 4, so the first Add
  // gives 0x1000 and the second gives 0x1004.
  plat::HandleTable<Handle, int> table(0x1000);
  const Handle a = table.Add(1);
  const Handle b = table.Add(2);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a), 0x1000u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b), 0x1004u);
  EXPECT_EQ(table.Find(a), 1);
  EXPECT_EQ(table.Find(b), 2);
  // Neither a null handle nor 0x1008, the next value the table would hand out, is found.
  EXPECT_FALSE(table.Find(nullptr));
  EXPECT_FALSE(table.Find(reinterpret_cast<Handle>(0x1008)));  // not given yet

  // Remove returns the removed value once. A second Remove of the same handle gives an empty
  // result.
  EXPECT_EQ(table.Remove(a), 1);
  EXPECT_FALSE(table.Remove(a));
  EXPECT_FALSE(table.Find(a));
  EXPECT_FALSE(table.Contains(a));
  EXPECT_TRUE(table.Contains(b));
  // The new entry gets a fresh value rather than a's freed one.
  const Handle c = table.Add(3);
  EXPECT_NE(c, a);
  EXPECT_EQ(table.Size(), 2u);

  std::vector<int> order;
  // The walk sees b's value 2 and then c's value 3; a's entry is gone.
  table.ForEach([&](Handle, int v) { order.push_back(v); });
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

TEST(HandleTable, TablesOnOneSourceNeverShareAValue) {
  // Both tables draw from one source, so a value taken by either table is never produced for the
  // other.
  plat::HandleSource source(0x10010);
  plat::HandleTable<Handle, int> windows(source);
  plat::HandleTable<Handle, int> menus(source);
  const Handle w = windows.Add(1);
  // Next hands out a value without entering it. Insert enters it once, and a second Insert of the
  // same handle is refused.
  const Handle made = source.Next<Handle>();  // an object that must know its handle before it is entered
  EXPECT_TRUE(menus.Insert(made, 2));
  EXPECT_FALSE(menus.Insert(made, 3));
  EXPECT_NE(w, made);
  EXPECT_FALSE(menus.Find(w));
  EXPECT_FALSE(windows.Find(made));
  EXPECT_EQ(menus.Find(made), 2);
}

// A removed value is destroyed by the caller, outside the table's lock: its destructor may use the table.
TEST(HandleTable, ARemovedValueMayUseTheTableWhenItIsDestroyed) {
  // Closer's destructor removes another entry. Removing h drops the last reference to closer,
  // which then removes other, so the table ends empty.
  struct Closer {
    plat::HandleTable<Handle, std::shared_ptr<Closer>>* table = nullptr;
    Handle other = nullptr;
    ~Closer() {
      if (table) table->Remove(other);
    }
  };
  plat::HandleTable<Handle, std::shared_ptr<Closer>> table(0x1000);
  const Handle other = table.Add(std::make_shared<Closer>());
  auto closer = std::make_shared<Closer>();
  closer->table = &table;
  closer->other = other;
  const Handle h = table.Add(std::move(closer));
  table.Remove(h);
  EXPECT_EQ(table.Size(), 0u);
}

// Each of 8 threads adds 500 values, removes those with even i, keeps those with odd i, and walks
// the table every round. That leaves 8 * 500 / 2 = 2000 handles, all distinct and all still in the
// table.
TEST(HandleTable, ThreadsAddFindAndRemoveAtOnce) {
  plat::HandleTable<Handle, int> table(0x1000);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<Handle>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int value = t * kEach + i;
        const Handle h = table.Add(value);
        EXPECT_EQ(table.Find(h), value);
        if (i % 2 == 0) {
          EXPECT_EQ(table.Remove(h), value);
        } else {
          kept[t].push_back(h);
        }
        table.ForEach([](Handle, int) {});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<Handle> distinct;
  for (const auto& list : kept) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach / 2));
  EXPECT_EQ(table.Size(), distinct.size());
}

}  // namespace
