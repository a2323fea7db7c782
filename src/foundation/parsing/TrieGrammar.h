#pragma once
// A small table-driven shift-reduce parser for the system's tiny text
// languages (intervals, date-times).
//
// The grammar is held as one trie per first symbol of each right-hand side:
// Entry(s) lists what may follow a right-hand side that begins with s, and a
// reduce node (carrying the goal symbol, no child) ends a production.
// Productions are inserted in a fixed order, and that order decides which
// continuation a parse tries first. Semantic actions run on a caller's
// automaton in reverse Polish order: a token's value is pushed when the token
// is shifted, an action pops the values of its own production.
//
//   TrieGrammar g(Goal);
//   g.Add(Sum, {Number, PlusSign, Number}, AddAction);
//   g.Add(Goal, {Sum});
//   TrieParser<MyAutomaton> p(g, automaton);
//   p.Token(Number, 1.0); p.Token(PlusSign); p.Token(Number, 2.0); p.End();
//
// Failures are ParsingFailure: a symbol nothing expects, a token after the
// goal was reached, or a text that ends too early.
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <vector>

#include "foundation/parsing/ParsingFailure.h"

class TrieGrammar {
 public:
  struct Production {
    int action;  // passed to the automaton's Run; 0 by convention for none
    std::uint16_t length;
    int lhs;
  };
  struct Node {
    int symbol;
    Node* child = nullptr;
    Node* sibling = nullptr;
    const Production* production = nullptr;  // set on reduce nodes only
  };

  // `goal` is both the accepting symbol and the symbol of the end of text.
  explicit TrieGrammar(int goal) : goal_(goal) {}
  TrieGrammar(const TrieGrammar&) = delete;
  TrieGrammar& operator=(const TrieGrammar&) = delete;

  void Add(int lhs, std::initializer_list<int> rhs, int action = 0) {
    productions_.push_back({action, static_cast<std::uint16_t>(rhs.size()), lhs});
    auto it = rhs.begin();
    Node** list = &EntrySlot(*it);
    for (++it; it != rhs.end(); ++it) list = &FindOrAppend(list, *it)->child;
    Append(list, goal_)->production = &productions_.back();
  }

  int Goal() const { return goal_; }
  Node* Entry(int symbol) const {
    return symbol >= 0 && static_cast<std::size_t>(symbol) < table_.size() ? table_[symbol] : nullptr;
  }

 private:
  Node*& EntrySlot(int symbol) {
    if (table_.size() <= static_cast<std::size_t>(symbol)) table_.resize(static_cast<std::size_t>(symbol) + 1, nullptr);
    return table_[static_cast<std::size_t>(symbol)];
  }
  Node* Append(Node** list, int symbol) {
    nodes_.push_back(Node{symbol});
    while (*list != nullptr) list = &(*list)->sibling;
    *list = &nodes_.back();
    return *list;
  }
  Node* FindOrAppend(Node** list, int symbol) {
    for (Node* n = *list; n != nullptr; n = n->sibling) {
      if (n->symbol == symbol && n->production == nullptr) return n;
    }
    return Append(list, symbol);
  }

  int goal_;
  std::vector<Node*> table_;
  std::deque<Node> nodes_;  // deques: nodes and productions never move
  std::deque<Production> productions_;
};

// Runs a grammar over tokens. Automaton needs `void Push(Value)` and
// `void Run(int action)`. One parser per text; nothing is allocated for
// texts that need fewer than 100 open positions.
template <class Automaton, class Value>
class TrieParser {
 public:
  using Node = TrieGrammar::Node;

  TrieParser(const TrieGrammar& grammar, Automaton& automaton) : grammar_(grammar), automaton_(automaton) {}

  void Token(int symbol, std::optional<Value> value = std::nullopt) {
    if (!stack_.Empty()) {
      AdvanceTop(symbol);
      while (!stack_.Empty() && IsReduce(stack_.Top())) {
        Reduce();
        if (!stack_.Empty()) AdvanceTop(symbol);
      }
    }
    if (accepted_) throw ParsingFailure();  // the text goes on after a complete one
    Node* pending = NextPosition(symbol);
    if (value) automaton_.Push(*value);
    stack_.Push(pending);
    while (!stack_.Empty() && IsReduce(stack_.Top())) Reduce();
  }

  void End() {
    if (accepted_) return;
    if (!stack_.Empty()) AdvanceTop(grammar_.Goal());
    while (!accepted_) {
      if (stack_.Empty() || !IsReduce(stack_.Top())) throw ParsingFailure();
      Reduce();
      if (!stack_.Empty()) AdvanceTop(grammar_.Goal());
    }
  }

  bool Accepted() const { return accepted_; }
  // Ready for another text.
  void Reset() {
    stack_.Pop(~std::size_t{0});
    accepted_ = false;
  }

 private:
  static bool IsReduce(const Node* n) { return n->production != nullptr; }

  // Moves the top along its siblings to the first node that expects the
  // symbol or ends a production; stays when there is none.
  void AdvanceTop(int symbol) {
    for (Node* n = stack_.Top(); n != nullptr; n = n->sibling) {
      if (IsReduce(n) || n->symbol == symbol) {
        stack_.Top() = n;
        return;
      }
    }
  }

  // The continuation after the symbol: inside the production under way when
  // the top expects it, else a fresh start from the productions beginning
  // with it.
  Node* NextPosition(int symbol) {
    if (!stack_.Empty() && !IsReduce(stack_.Top()) && stack_.Top()->symbol == symbol) return stack_.Top()->child;
    Node* entry = grammar_.Entry(symbol);
    if (entry == nullptr) throw ParsingFailure();
    return entry;
  }

  void Reduce() {
    const TrieGrammar::Production* p = stack_.Top()->production;
    stack_.Pop(p->length);
    automaton_.Run(p->action);
    if (p->lhs == grammar_.Goal()) {
      if (!stack_.Empty()) throw ParsingFailure();
      accepted_ = true;
      return;
    }
    if (!stack_.Empty()) AdvanceTop(p->lhs);
    stack_.Push(NextPosition(p->lhs));
  }

  // Positions with the first 100 inside the parser object.
  class Positions {
   public:
    bool Empty() const { return count_ == 0; }
    Node*& Top() { return count_ <= Inline ? inline_[count_ - 1] : overflow_[count_ - 1 - Inline]; }
    void Push(Node* n) {
      if (count_ < Inline) {
        inline_[count_] = n;
      } else if (count_ - Inline < overflow_.size()) {
        overflow_[count_ - Inline] = n;
      } else {
        overflow_.push_back(n);
      }
      ++count_;
    }
    void Pop(std::size_t n) { count_ = n > count_ ? 0 : count_ - n; }

   private:
    static constexpr std::size_t Inline = 100;
    std::array<Node*, Inline> inline_{};
    std::vector<Node*> overflow_;
    std::size_t count_ = 0;
  };

  const TrieGrammar& grammar_;
  Automaton& automaton_;
  Positions stack_;
  bool accepted_ = false;
};
