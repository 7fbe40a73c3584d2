// Vector<T>: a SimpleVector that encodes and decodes itself on a ZvStream.
#pragma once

#include "util/SimpleVector.h"

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}
    Vector(const Vector& o) : SimpleVector<T>(o) {}
    Vector& operator=(const Vector& o) {
        SimpleVector<T>::operator=(o);
        return *this;
    }
};
