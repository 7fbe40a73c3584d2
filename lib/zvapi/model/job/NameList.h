// A list of names kept in one block: each name is its length (one byte,
// or 0xff and four bytes for a longer one) followed by its characters. A
// started step keeps the name of every machine it runs on: as strings of
// their own that is 32 bytes a name, here a short name takes a dozen and
// the names of a one-machine step stay inside the list.
//
// It reads as a sequence of strings (made as they are read) and compares
// with a vector of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "zvapi/core/String.h"

class NameList {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = string;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = string;

        iterator() = default;
        std::string_view view() const { return NameList::name_at(p_); }
        string operator*() const { return string(view()); }
        iterator& operator++() {
            p_ = NameList::after(p_);
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const iterator& o) const { return p_ == o.p_; }

    private:
        friend class NameList;
        explicit iterator(const char* p) : p_(p) {}
        const char* p_ = nullptr;
    };
    using const_iterator = iterator;
    using value_type = string;
    using size_type = size_t;

    NameList() = default;
    NameList(std::initializer_list<string> names) {
        for (const string& n : names) push_back(n);
    }
    explicit NameList(const std::vector<string>& names) {
        for (const string& n : names) push_back(n);
    }

    void push_back(std::string_view name) {
        const size_t len = name.size();
        if (len < kLong) {
            bytes_ += static_cast<char>(len);
        } else {
            bytes_ += static_cast<char>(kLong);
            const uint32_t n = static_cast<uint32_t>(len);
            bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
        }
        bytes_.append(name.data(), len);
        ++count_;
    }
    void push_back(const string& name) { push_back(name.view()); }
    void push_back(const std::string& name) { push_back(std::string_view(name)); }
    void push_back(const char* name) { push_back(std::string_view(name ? name : "")); }

    // The room of `bytes` of names (their characters and lengths).
    void reserve(size_t bytes) { bytes_.reserve(bytes); }
    // Gives back the room past the names.
    void shrink_to_fit() { bytes_.shrink_to_fit(); }
    // The bytes a name takes in the list.
    static size_t bytes_of(size_t length) { return length + (length < kLong ? 1 : 1 + sizeof(uint32_t)); }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        bytes_.clear();
        count_ = 0;
    }
    // The first name ("" when there is none).
    string front() const { return empty() ? string() : string(name_at(bytes_.data())); }

    iterator begin() const { return iterator(bytes_.data()); }
    iterator end() const { return iterator(bytes_.data() + bytes_.size()); }

    // Calls fn(std::string_view) for every name in order.
    template <class F>
    void for_each(F fn) const {
        for (const char *p = bytes_.data(), *e = p + bytes_.size(); p != e; p = after(p)) fn(name_at(p));
    }

    std::vector<string> to_vector() const {
        std::vector<string> out;
        out.reserve(count_);
        for_each([&out](std::string_view n) { out.emplace_back(n); });
        return out;
    }

    friend bool operator==(const NameList& a, const NameList& b) {
        return a.count_ == b.count_ && a.bytes_ == b.bytes_;
    }
    friend bool operator==(const NameList& a, const std::vector<string>& b) {
        if (a.count_ != b.size()) return false;
        size_t i = 0;
        bool same = true;
        a.for_each([&](std::string_view n) { same = same && n == b[i++].view(); });
        return same;
    }

private:
    static constexpr size_t kLong = 0xff;

    static size_t length_at(const char* p, size_t& head) {
        const size_t len = static_cast<unsigned char>(*p);
        if (len < kLong) {
            head = 1;
            return len;
        }
        uint32_t n;
        std::memcpy(&n, p + 1, sizeof n);
        head = 1 + sizeof n;
        return n;
    }
    static std::string_view name_at(const char* p) {
        size_t head;
        const size_t len = length_at(p, head);
        return std::string_view(p + head, len);
    }
    static const char* after(const char* p) {
        size_t head;
        const size_t len = length_at(p, head);
        return p + head + len;
    }

    std::string bytes_;
    uint32_t count_ = 0;
};
