/*
 * Anchors the class's virtual destructor in one translation unit; nothing extra is released.
 */
#include "zvapi/core/BitArray.h"

BitArray::~BitArray() = default;
