# The measured workload and the stack probe, shared by the benchmarks and
# by the heap and stack tests.
if(NOT TARGET eth_workload)
  find_package(Threads REQUIRED)
  add_library(eth_workload STATIC
    ${CMAKE_CURRENT_LIST_DIR}/workload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stack_probe.cpp)
  target_include_directories(eth_workload PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(eth_workload PUBLIC kvd apcfg_agent Threads::Threads)
endif()
