# Makes the device's sound clips: the voice prompts (spoken with espeak-ng)
# and the sounds (tones synthesised by sox), as raw signed 16-bit
# little-endian mono PCM at 22,050 Hz, the format the prompt player plays.
# Run with -DOUT=<install share folder> -DWORK=<scratch folder>.
find_program(ESPEAK espeak-ng REQUIRED)
find_program(SOX sox REQUIRED)
file(MAKE_DIRECTORY ${WORK})

set(raw_format -r 22050 -c 1 -e signed-integer -b 16 -L -t raw)

# Voice prompts: share/themes/<region>/sound/<number>.pcm.
set(prompts
  "000|Recording system starting."
  "004|Driving recording starts."
  "041|Driving recording."
  "005|Parking recording mode."
  "006|G P S connected."
  "007|Recording stopped."
  "008|Formatting the memory card."
  "009|Please insert a memory card."
  "011|High temperature. The screen stays off."
  "012|The temperature is too high. The device powers off."
  "013|Events were recorded while parked."
  "014|High temperature. The screen turns off."
  "024|The memory card needs formatting.")
set(regions default Korea Japan China Russia)

foreach(entry IN LISTS prompts)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 number)
  list(GET parts 1 text)
  execute_process(COMMAND ${ESPEAK} -s 160 -w ${WORK}/${number}.wav -- "${text}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "espeak-ng failed on prompt ${number}")
  endif()
  # Trimmed, normalised, 0.1 s of silence before and after.
  execute_process(COMMAND ${SOX} ${WORK}/${number}.wav ${raw_format} ${WORK}/${number}.pcm
                          silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse norm -1 pad 0.1 0.1
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sox failed on prompt ${number}")
  endif()
  foreach(region IN LISTS regions)
    file(MAKE_DIRECTORY ${OUT}/themes/${region}/sound)
    file(COPY_FILE ${WORK}/${number}.pcm ${OUT}/themes/${region}/sound/${number}.pcm ONLY_IF_DIFFERENT)
  endforeach()
endforeach()

# Sounds: share/sound/<name>.pcm.
file(MAKE_DIRECTORY ${OUT}/sound)
set(sounds
  # An event: two short high beeps.
  "event|synth 0.12 sine 1320 pad 0 0.08 repeat 1 gain -4"
  # A button's click: a short falling drop.
  "waterdrop|synth 0.07 sine 1800-700 fade q 0.005 0.07 0.05 gain -6"
  # The production test's clip: one second of 1 kHz.
  "002|synth 1.0 sine 1000 gain -6")
foreach(entry IN LISTS sounds)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 effects)
  separate_arguments(effects UNIX_COMMAND "${effects}")
  execute_process(COMMAND ${SOX} -n ${raw_format} ${WORK}/${name}.pcm ${effects} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sox failed on sound ${name}")
  endif()
  file(COPY_FILE ${WORK}/${name}.pcm ${OUT}/sound/${name}.pcm ONLY_IF_DIFFERENT)
endforeach()
