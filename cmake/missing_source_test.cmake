# Checks that a package listing a source that does not exist stops the
# configure step with a message naming it (run as a test: cmake -P).
#   -DKUVRA_SOURCE_DIR=<repository root> -DWORK_DIR=<scratch directory>
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/src/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(missing_source_check LANGUAGES CXX)
find_package(Threads REQUIRED)
include(${KUVRA_SOURCE_DIR}/cmake/kuvra.cmake)
kuvra_library(present SRCS present.cc)
kuvra_library(lib_with_a_gap SRCS present.cc gone.cc)
")
file(WRITE ${WORK_DIR}/src/present.cc "int present() { return 1; }\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/src -B ${WORK_DIR}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK_DIR})
if(status EQUAL 0)
  message(FATAL_ERROR "a missing source did not stop the configure step:\n${out}${err}")
endif()
if(NOT err MATCHES "gone\\.cc")  # CMake wraps long messages anywhere around it
  message(FATAL_ERROR "the configure step failed without naming the missing source:\n${err}")
endif()
