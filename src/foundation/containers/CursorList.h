#pragma once
// CursorList: an intrusive doubly linked list whose walks survive removals.
// The listed object embeds a CursorListNode; a walk is a CursorList::Cursor,
// registered with the list for its lifetime, which the list moves past a node
// that is removed under it. Nothing is allocated: nodes live in their objects
// and cursors on the walker's stack.
//
//   CursorList::Cursor walk(list);
//   while (CursorListNode* node = walk.Next()) {
//     if (Done(node)) list.Remove(node);   // walk goes on with the next node
//   }
//
// Caveat: not synchronised. The list, its nodes and its cursors belong to one
// thread at a time (the events keep their waiters in one under their lock).
#include <cstdint>

class CursorList;

struct CursorListNode {
  CursorListNode* next = nullptr;
  CursorListNode* previous = nullptr;
  CursorList* list = nullptr;  // the list that holds the node, or null
};

class CursorList {
 public:
  // A position in the list: on a node (Current) or between two nodes. A cursor
  // with the hold flag keeps its position when nodes are inserted next to it;
  // every cursor is moved off a node that is removed.
  class Cursor {
   public:
    // Starts before the front.
    explicit Cursor(CursorList& list, bool hold = false);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Steps forward (backward) and returns the node now stood on, or null
    // (the cursor then stands after the back, before the front).
    CursorListNode* Next();
    CursorListNode* Previous();
    CursorListNode* Current() const { return current_; }

   private:
    friend class CursorList;
    CursorList& list_;
    CursorListNode* current_ = nullptr;
    CursorListNode* next_ = nullptr;
    CursorListNode* previous_ = nullptr;
    bool hold_;
    Cursor* chain_ = nullptr;  // next cursor of the list
  };

  CursorList() = default;
  ~CursorList() { Clear(); }
  CursorList(const CursorList&) = delete;
  CursorList& operator=(const CursorList&) = delete;

  CursorListNode* Front() const { return head_; }
  CursorListNode* Back() const { return tail_; }

  void PushFront(CursorListNode* node);
  void PushBack(CursorListNode* node);
  void InsertBefore(CursorListNode* node, CursorListNode* existing);
  void InsertAfter(CursorListNode* node, CursorListNode* existing);
  // Before the cursor's node, else after its previous node, else at the front.
  void InsertBeforeCursor(CursorListNode* node, const Cursor& cursor);
  // After the cursor's node, else before its next node, else at the back.
  void InsertAfterCursor(CursorListNode* node, const Cursor& cursor);

  // Unlinks a node of this list; cursors on it move between its neighbours.
  void Remove(CursorListNode* node);
  // Unlinks a node from whatever list holds it, if any.
  static void Unlink(CursorListNode* node);
  void Clear();
  std::uint64_t Count() const;

 private:
  void Link(CursorListNode* node, CursorListNode* before, CursorListNode* after);

  Cursor* cursors_ = nullptr;
  CursorListNode* head_ = nullptr;
  CursorListNode* tail_ = nullptr;
};
