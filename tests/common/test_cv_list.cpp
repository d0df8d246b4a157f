/*
 * Checks a doubly linked list of object pointers by comparing the order of its objects, read from
 * head to tail, with an expected string. After changes a second helper walks the nodes themselves
 * and compares their links in both directions. The cases cover the two add directions, insertion
 * after an object or a node, use as queue and stack, reuse of removed nodes, and destruction with
 * and without a destroy function.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv_list.h"

namespace {

// The list stores the addresses of these characters, so one object can sit in several lists and
// removal tests can compare pointers.
char A = 'A', B = 'B', C = 'C', D = 'D';

// The objects from head to tail, as characters.
std::string order(CVList* list)
{
    std::string s;
    // The iterator is set by listGetHead and moved on by listGetNext. A null object ends the walk,
    // so a null pointer stored in a list would look like its end.
    CVListIterator it = nullptr;
    for (void* o = listGetHead(list, &it); o != nullptr; o = listGetNext(list, &it)) s += *static_cast<char*>(o);
    return s;
}

// Head/tail invariants checked over the whole chain in both directions.
void expectConsistent(CVList* list)
{
    // Either both ends are null or neither is. The ASSERT leaves the helper early, since the
    // checks below dereference both.
    ASSERT_EQ(list->head == nullptr, list->tail == nullptr);
    if (list->head == nullptr) return;
    EXPECT_EQ(list->head->prev, nullptr);
    EXPECT_EQ(list->tail->next, nullptr);
    CVListElement* last = nullptr;
    // last trails one node behind e, so each prev link is compared with the node actually visited
    // before it. At the end it must be the tail.
    for (CVListElement* e = list->head; e != nullptr; e = e->next) {
        EXPECT_EQ(e->prev, last);
        last = e;
    }
    EXPECT_EQ(last, list->tail);
}

// Filled by recordDestroy and shared between tests, so a test must clear it before use.
std::vector<char> destroyed;
int recordDestroy(void* object)
{
    destroyed.push_back(*static_cast<char*>(object));
    return 1;
}

// Owns a list for the length of a test. No destroy function is set by default, so the static
// characters are left alone.
struct ListPtr {
    CVList* list = listCreate();
    ~ListPtr() { listDestroy(list); }
};

}  // namespace

TEST(CvList, NewListDefaults)
{
    ListPtr l;
    ASSERT_NE(l.list, nullptr);
    EXPECT_EQ(l.list->addType, CV_LIST_HEAD);
    EXPECT_EQ(l.list->destroyFunc, nullptr);
    EXPECT_EQ(order(l.list), "");
    CVListElement stale {};
    CVListIterator it = &stale;  // a stale iterator must be reset
    EXPECT_EQ(listGetHead(l.list, &it), nullptr);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(listGetNext(l.list, &it), nullptr);
}

TEST(CvList, AddFollowsAddType)
{
    ListPtr head;
    // A new list adds at the head, so A, B, C come out as CBA.
    listAdd(head.list, &A);
    listAdd(head.list, &B);
    listAdd(head.list, &C);
    EXPECT_EQ(order(head.list), "CBA");
    expectConsistent(head.list);

    ListPtr tail;
    EXPECT_EQ(listSetAddType(tail.list, CV_LIST_TAIL), 1);
    listAdd(tail.list, &A);
    listAdd(tail.list, &B);
    listAdd(tail.list, &C);
    EXPECT_EQ(order(tail.list), "ABC");
    expectConsistent(tail.list);
}

TEST(CvList, AddAfter)
{
    // rc is the expected return value: 0 when addAfter is not in a list that has objects, 1 when C
    // was inserted. The object searched for is D in the absent case, which no row adds.
    struct Case {
        const char* name;
        std::vector<char*> initial;  // added to the tail
        char* addAfter;
        int rc;
        const char* expected;
    };
    const Case cases[] = {
        {"empty list inserts at head whatever addAfter is", {}, &D, 1, "C"},
        {"after the last appends at the tail", {&A, &B}, &B, 1, "ABC"},
        {"after the first goes in the middle", {&A, &B}, &A, 1, "ACB"},
        {"absent addAfter changes nothing", {&A, &B}, &D, 0, "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr l;
        for (char* o : c.initial) listAddToTail(l.list, o);
        EXPECT_EQ(listAddAfter(l.list, &C, c.addAfter), c.rc);
        EXPECT_EQ(order(l.list), c.expected);
        expectConsistent(l.list);
    }
}

TEST(CvList, AddAfterElementLinksWithoutSearching)
{
    ListPtr l;
    // A null node is refused and links nothing; otherwise C would show up twice in the order
    // below.
    EXPECT_EQ(listAddAfterElement(l.list, &C, nullptr), 0);
    listAddToTail(l.list, &A);
    listAddToTail(l.list, &B);
    // The order goes from AB to ACB here and to ACBD with the next call, which must also move the
    // tail.
    ASSERT_EQ(listAddAfterElement(l.list, &C, l.list->head), 1);  // middle
    ASSERT_EQ(listAddAfterElement(l.list, &D, l.list->tail), 1);  // tail
    EXPECT_EQ(order(l.list), "ACBD");
    expectConsistent(l.list);
}

TEST(CvList, QueueAndStack)
{
    ListPtr q;
    listEnqueue(q.list, &A);
    listEnqueue(q.list, &B);
    // The queue gives objects back in the order they came, the stack below in reverse; both return
    // null once empty.
    EXPECT_EQ(listDequeue(q.list), &A);
    EXPECT_EQ(listDequeue(q.list), &B);
    EXPECT_EQ(listDequeue(q.list), nullptr);
    expectConsistent(q.list);

    ListPtr s;
    listPush(s.list, &A);
    listPush(s.list, &B);
    EXPECT_EQ(listPop(s.list), &B);
    EXPECT_EQ(listPop(s.list), &A);
    EXPECT_EQ(listPop(s.list), nullptr);
    expectConsistent(s.list);

    // Emptied lists are usable again.
    listEnqueue(s.list, &C);
    EXPECT_EQ(order(s.list), "C");
    expectConsistent(s.list);
}

// A node freed by a removal is used again by the next insertion, at any
// place: the links must come out as for a new node.
TEST(CvList, NodesReusedAfterRemovalsKeepTheLinksRight)
{
    ListPtr l;
    listEnqueue(l.list, &A);
    listEnqueue(l.list, &B);
    EXPECT_EQ(listDequeue(l.list), &A);
    listPush(l.list, &C);  // B's old neighbour node now at the head
    EXPECT_EQ(order(l.list), "CB");
    expectConsistent(l.list);
    EXPECT_EQ(listPop(l.list), &C);
    EXPECT_EQ(listAddAfter(l.list, &D, &B), 1);  // at the tail
    EXPECT_EQ(listPop(l.list), &B);
    EXPECT_EQ(listPop(l.list), &D);
    expectConsistent(l.list);
    listEnqueue(l.list, &A);
    listEnqueue(l.list, &B);
    EXPECT_EQ(listAddAfter(l.list, &C, &A), 1);  // in the middle
    EXPECT_EQ(order(l.list), "ACB");
    expectConsistent(l.list);
}

TEST(CvList, DestroyCallsFunctionHeadToTail)
{
    destroyed.clear();
    CVList* l = listCreate();
    listSetDestroyFunc(l, recordDestroy);
    listEnqueue(l, &A);
    listEnqueue(l, &B);
    listEnqueue(l, &C);
    EXPECT_EQ(listDestroy(l), 1);
    // The recorded order proves the walk from head to tail, because the objects were queued as A,
    // B, C.
    EXPECT_EQ(destroyed, (std::vector<char> {'A', 'B', 'C'}));

    destroyed.clear();
    l = listCreate();
    listSetDestroyFunc(l, recordDestroy);
    EXPECT_EQ(listDestroy(l), 1);  // empty: never called
    l = listCreate();
    listEnqueue(l, &A);
    EXPECT_EQ(listDestroy(l), 1);  // no function: objects untouched
    // One check covers both lists above: the empty one with a function and the filled one without.
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(listDestroy(nullptr), 1);
}
