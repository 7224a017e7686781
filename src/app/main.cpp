// Quillmere: the program entry. Everything happens in the launcher.

#include "app/launcher.hpp"

int main(int argc, char** argv) { return quillmere::app::launch(argc, argv); }
