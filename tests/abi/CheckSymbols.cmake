# Compares the dynamic symbols that libaerotile exports with the list in exported_symbols.txt,
# so that any change of the library's interface shows up as a diff in review.
# Refresh the list after an intended change with:
#   nm -DC --defined-only build/test/libaerotile.so | awk '$2 ~ /[TWVBDRu]/ {$1=""; print substr($0,2)}' | LC_ALL=C sort -u > tests/abi/exported_symbols.txt
execute_process(COMMAND nm -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [TWVBDRu] (.*)$")
    list(APPEND symbols "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
set(added ${symbols})
list(REMOVE_ITEM added ${expected})
set(removed ${expected})
list(REMOVE_ITEM removed ${symbols})
if(added OR removed)
  list(JOIN added "\n  + " added_text)
  list(JOIN removed "\n  - " removed_text)
  message(FATAL_ERROR "The exported symbols of libaerotile changed:\n  + ${added_text}\n  - ${removed_text}\n"
    "If the change is intended, refresh tests/abi/exported_symbols.txt with the command at the top of tests/abi/CheckSymbols.cmake.")
endif()
