#pragma once

// Marks the library's public API. The library is built with hidden visibility, so
// everything a host calls, and every type it catches or inspects, carries this mark.
#define KALVOR_API __attribute__((visibility("default")))
