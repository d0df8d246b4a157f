// ESI list: sorted insertion order and removal.
#include <gtest/gtest.h>

#include <vector>

#include "esiList.h"

namespace {

// Builds lists of pointers to local integers and compares the pointers, not the values, so that
// equal numbers can be told apart. The comparison subtracts, which suits the small values used
// here. Destruction is observed through a callback that counts its calls.
int cmpInt(const void* a, const void* b) { return *static_cast<const int*>(a) - *static_cast<const int*>(b); }

std::vector<int*> order(ESI_List* l)
{
    std::vector<int*> out;
    for (ESI_ListEle* e = esiListGetHead(l); e; e = esiListGetNext(e)) out.push_back(static_cast<int*>(e->object));
    return out;
}

TEST(EsiList, SortedInsertionKeepsEqualObjectsInTheOrderAdded)
{
    ESI_List* l = esiListCreate(cmpInt, nullptr);
    int v[] = {30, 10, 20, 10, 40, 5};
    for (int& x : v) esiListInsert(l, &x);
    // The two 10s are v[1] and v[3]; the one inserted later goes after the earlier one and before
    // the 20.
    const std::vector<int*> expected = {&v[5], &v[1], &v[3], &v[2], &v[0], &v[4]};
    EXPECT_EQ(order(l), expected);
    EXPECT_EQ(esiListGetCount(l), 6);
    // Walking back from the tail finds the same order.
    ESI_ListEle* e = esiListGetTail(l);
    for (auto it = expected.rbegin(); it != expected.rend(); ++it, e = esiListGetPrev(e)) EXPECT_EQ(e->object, *it);
    esiListDestroy(l);
}

int destroyed = 0;
void countDestroy(void*) { ++destroyed; }

TEST(EsiList, RemoveDoesNotDestroyAndCleanDestroysEachObjectOnce)
{
    destroyed = 0;
    ESI_List* l = esiListCreate(nullptr, countDestroy);
    int a = 1, b = 2, c = 3;
    esiListAddTail(l, &a);
    ESI_ListEle* eb = esiListAddTail(l, &b);
    esiListAddHead(l, &c);
    // The list is c, a, b at this point; the two removals hand back b and c and leave a.
    EXPECT_EQ(esiListRemove(l, eb), &b);
    EXPECT_EQ(esiListRemoveHead(l), &c);
    EXPECT_EQ(destroyed, 0);
    esiListAddTail(l, nullptr);  // null objects are not passed to the destructor
    esiListDestroy(l);
    // The one call is for a, the last object still in the list beside the null.
    EXPECT_EQ(destroyed, 1);
    ESI_List* empty = esiListCreate(nullptr, nullptr);
    EXPECT_EQ(esiListRemoveHead(empty), nullptr);
    EXPECT_EQ(esiListRemoveTail(empty), nullptr);
    esiListDestroy(empty);
    esiListDestroy(nullptr);
}

}  // namespace
