#include "app/startup.hpp"

int main(int argc, char** argv) { return zelv_app::main(argc, argv); }
