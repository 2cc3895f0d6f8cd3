// Marks the symbols that libmervane exports; everything else stays hidden.
#pragma once

#define MERVANE_API __attribute__((visibility("default")))
