#pragma once

// Marks the classes and functions that libplxclient exports to hosts. Everything else is
// compiled with hidden visibility.
#define PLX_API __attribute__((visibility("default")))
