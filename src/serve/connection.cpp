/*
 * Links connections through pointers they carry themselves, so adding and removing allocate
 * nothing and take constant time. The list owns no connection, and one must be removed from its
 * list before it joins another.
 */
#include "serve/connection.h"

void Connection_list::push_back(Connection& connection) {
  connection.list = this;
  connection.previous = last_;
  connection.next = nullptr;
  (last_ != nullptr ? last_->next : first_) = &connection;
  last_ = &connection;
  ++size_;
}

// A missing neighbour means an end of the list, so `first_` or `last_` moves instead. The
// connection must be in this list.
void Connection_list::remove(Connection& connection) {
  (connection.previous != nullptr ? connection.previous->next : first_) = connection.next;
  (connection.next != nullptr ? connection.next->previous : last_) = connection.previous;
  connection.list = nullptr;
  connection.previous = nullptr;
  connection.next = nullptr;
  --size_;
}

void Connection_list::push_front(Connection& connection) {
  connection.list = this;
  connection.previous = nullptr;
  connection.next = first_;
  (first_ != nullptr ? first_->previous : last_) = &connection;
  first_ = &connection;
  ++size_;
}
