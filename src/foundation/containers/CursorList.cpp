#include "foundation/containers/CursorList.h"

// ---- Cursor ----

CursorList::Cursor::Cursor(CursorList& list, bool hold) : list_(list), next_(list.head_), hold_(hold) {
  chain_ = list.cursors_;
  list.cursors_ = this;
}

CursorList::Cursor::~Cursor() {
  for (Cursor** link = &list_.cursors_; *link != nullptr; link = &(*link)->chain_) {
    if (*link == this) {
      *link = chain_;
      return;
    }
  }
}

CursorListNode* CursorList::Cursor::Next() {
  CursorListNode* target = next_;
  if (target == nullptr) {
    // After the back: stands between the last node and the end.
    if (current_ != nullptr) previous_ = current_;
    current_ = nullptr;
    return nullptr;
  }
  current_ = target;
  previous_ = target->previous;
  next_ = target->next;
  return target;
}

CursorListNode* CursorList::Cursor::Previous() {
  CursorListNode* target = previous_;
  if (target == nullptr) {
    if (current_ != nullptr) next_ = current_;
    current_ = nullptr;
    return nullptr;
  }
  current_ = target;
  previous_ = target->previous;
  next_ = target->next;
  return target;
}

// ---- CursorList ----

void CursorList::Link(CursorListNode* node, CursorListNode* before, CursorListNode* after) {
  node->previous = before;
  node->next = after;
  node->list = this;
  if (before != nullptr) before->next = node; else head_ = node;
  if (after != nullptr) after->previous = node; else tail_ = node;
}

void CursorList::PushFront(CursorListNode* node) {
  for (Cursor* c = cursors_; c != nullptr; c = c->chain_) {
    if (!c->hold_ && c->previous_ == nullptr) c->previous_ = node;
  }
  Link(node, nullptr, head_);
}

void CursorList::PushBack(CursorListNode* node) {
  for (Cursor* c = cursors_; c != nullptr; c = c->chain_) {
    if (!c->hold_ && c->next_ == nullptr) c->next_ = node;
  }
  Link(node, tail_, nullptr);
}

void CursorList::InsertBefore(CursorListNode* node, CursorListNode* existing) {
  for (Cursor* c = cursors_; c != nullptr; c = c->chain_) {
    if (c->hold_) continue;
    if (c->next_ == existing) c->next_ = node;
    if (c->current_ == existing) c->previous_ = node;
  }
  Link(node, existing->previous, existing);
}

void CursorList::InsertAfter(CursorListNode* node, CursorListNode* existing) {
  for (Cursor* c = cursors_; c != nullptr; c = c->chain_) {
    if (c->hold_) continue;
    if (c->previous_ == existing) c->previous_ = node;
    if (c->current_ == existing) c->next_ = node;
  }
  Link(node, existing, existing->next);
}

void CursorList::InsertBeforeCursor(CursorListNode* node, const Cursor& cursor) {
  if (cursor.current_ != nullptr) {
    InsertBefore(node, cursor.current_);
  } else if (cursor.previous_ != nullptr) {
    InsertAfter(node, cursor.previous_);
  } else {
    PushFront(node);
  }
}

void CursorList::InsertAfterCursor(CursorListNode* node, const Cursor& cursor) {
  if (cursor.current_ != nullptr) {
    InsertAfter(node, cursor.current_);
  } else if (cursor.next_ != nullptr) {
    InsertBefore(node, cursor.next_);
  } else {
    PushBack(node);
  }
}

void CursorList::Remove(CursorListNode* node) {
  for (Cursor* c = cursors_; c != nullptr; c = c->chain_) {
    if (c->current_ == node) {
      c->current_ = nullptr;
      c->previous_ = node->previous;
      c->next_ = node->next;
    } else {
      if (c->next_ == node) c->next_ = node->next;
      if (c->previous_ == node) c->previous_ = node->previous;
    }
  }
  if (node->previous != nullptr) node->previous->next = node->next; else head_ = node->next;
  if (node->next != nullptr) node->next->previous = node->previous; else tail_ = node->previous;
  node->next = node->previous = nullptr;
  node->list = nullptr;
}

void CursorList::Unlink(CursorListNode* node) {
  if (node->list != nullptr) node->list->Remove(node);
}

void CursorList::Clear() {
  while (head_ != nullptr) Remove(head_);
}

std::uint64_t CursorList::Count() const {
  std::uint64_t n = 0;
  for (CursorListNode* p = head_; p != nullptr; p = p->next) ++n;
  return n;
}
