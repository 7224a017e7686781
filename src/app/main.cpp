// Quillmere: the program entry. Everything happens in the launcher.

#include "app/launcher.hpp"

int main() { return quillmere::app::launch(); }
