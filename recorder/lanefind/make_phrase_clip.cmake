# Makes the spoken phrase of warning clip B with espeak-ng and sox and writes
# it as a C++ array. Run with -DOUT=<file.cpp> -DWORK=<folder>.
find_program(ESPEAK espeak-ng REQUIRED)
find_program(SOX sox REQUIRED)
set(phrase "Lane departure")
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${ESPEAK} -s 165 -w ${WORK}/phrase.wav -- "${phrase}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "espeak-ng failed")
endif()
# 22,050 Hz mono S16_LE, 0.25 s of silence first, 1.718 s in all (37,888
# samples): the phrase is fitted into 1.25 s.
execute_process(COMMAND ${SOX} ${WORK}/phrase.wav -r 22050 -c 1 -e signed-integer -b 16 -L -t raw ${WORK}/phrase.raw
                        silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse norm -1 pad 0.25 0
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sox failed")
endif()
file(READ ${WORK}/phrase.raw hex HEX)
string(LENGTH "${hex}" n)
math(EXPR limit "37888 * 4")
if(n GREATER limit)
  string(SUBSTRING "${hex}" 0 ${limit} hex)
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Made at build time by make_phrase_clip.cmake; do not edit.\n#include \"recorder/lanefind/prompt_clips.h\"\n\nconst uint8_t prompt_clip_b_data[] = {\n${bytes}\n};\nconst size_t prompt_clip_b_size = sizeof(prompt_clip_b_data);\n")
file(RENAME ${OUT}.tmp ${OUT})
