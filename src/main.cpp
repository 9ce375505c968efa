/*
 * Process entry point; hands the arguments to the application and returns its status.
 */
#include "app/application.hpp"

int main(int argc, char** argv) { return quillmesh::app::Main(argc, argv); }
