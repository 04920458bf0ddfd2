# fish completion for tovraktool-cli: its commands, each command's options, the values
# of --port (auto, auto-all where a command takes several ports, and the serial devices
# `tovraktool-cli ports` lists) and the images (*.rpd) where a command takes an image.
# Installed as fish/vendor_completions.d/tovraktool-cli.fish.

set -l commands flash verify read ports reset doctor bench
set -l procedures write-read dump-pages compare erase-dump erase-program

# --port's values; the devices as the program being completed lists them.
function __tovraktool_cli_ports
    set -l words (commandline -opc)
    echo auto
    if __fish_seen_subcommand_from flash verify
        echo auto-all
    end
    $words[1] ports 2>/dev/null | string match -r '^/\S+'
end

# The images (*.rpd, in any case) and the folders among the files that complete the
# current word.
function __tovraktool_cli_images
    set -l word (commandline -ct)
    complete -C "__fish_command_without_completions $word" | string match -ier -- '^.*\.rpd(\t.*)?$|^.*/(\t.*)?$'
end

complete -c tovraktool-cli -f

# The top level.
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'print the help and exit'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -l version -d 'print the version and exit'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -s v -l verbose -d 'show every exchange with the bridge on stderr'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a flash -d 'write an image into the flash through the bridge'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a verify -d 'read back every page an image covers and compare'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a read -d 'save the whole flash into a file'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a ports -d 'list the serial devices'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a reset -d 'take the bridge out of flash mode'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'check the chain from this computer to the bridge'
complete -c tovraktool-cli -n "not __fish_seen_subcommand_from $commands" -a bench -d 'fixed experiments on a bridge'

# bench's procedures.
set -l bench_first "__fish_seen_subcommand_from bench; and not __fish_seen_subcommand_from $procedures"
complete -c tovraktool-cli -n $bench_first -s h -l help -d 'print the help and exit'
complete -c tovraktool-cli -n $bench_first -s v -l verbose -d 'show every exchange with the bridge on stderr'
complete -c tovraktool-cli -n $bench_first -a write-read -d 'program page 0 by a raw page block and read it back'
complete -c tovraktool-cli -n $bench_first -a dump-pages -d 'dump pages 0 to 2'
complete -c tovraktool-cli -n $bench_first -a compare -d 'compare sectors 0 and 1 with an image'
complete -c tovraktool-cli -n $bench_first -a erase-dump -d 'ERASE THE WHOLE FLASH and dump page 0'
complete -c tovraktool-cli -n $bench_first -a erase-program -d 'ERASE THE WHOLE FLASH and program page 0'

# The options of the commands that run on a bridge.
set -l runs "__fish_seen_subcommand_from flash verify read reset $procedures"
complete -c tovraktool-cli -n $runs -s h -l help -d 'print the help and exit'
complete -c tovraktool-cli -n $runs -s q -l quiet -d 'show no progress, only the final text'
complete -c tovraktool-cli -n $runs -l port -x -a '(__tovraktool_cli_ports)' -d 'serial port of the bridge'
complete -c tovraktool-cli -n $runs -l json -d 'JSON lines on stdout'
complete -c tovraktool-cli -n $runs -s v -l verbose -d 'show every exchange with the bridge on stderr'
complete -c tovraktool-cli -n "$runs ports doctor" -l trace -r -d 'write every byte to and from the bridge into FILE'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from flash" -l strict-timing -d 'sleep every pause of a patient read in full'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from flash" -l verify -d 'read the flash back and compare after writing (the default)'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from flash" -l no-verify -d 'leave out the read-back after writing'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from flash verify" -l any-image -d 'take an image that does not look like raw programming data'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from read" -l force -d 'replace OUT when it is an existing regular file'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from read" -l once -d 'read each page once, without the second read that checks it'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from read" -F
complete -c tovraktool-cli -n "__fish_seen_subcommand_from flash verify compare" -a '(__tovraktool_cli_images)'

# ports.
complete -c tovraktool-cli -n "__fish_seen_subcommand_from ports" -s h -l help -d 'print the help and exit'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from ports" -l probe -d 'ask each free port for the bridge'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from ports" -s v -l verbose -d 'with --probe, show every exchange on stderr and the masked echo'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from ports" -l json -d 'one JSON object per device on stdout'
complete -c tovraktool-cli -n "__fish_seen_subcommand_from ports" -F

# doctor.
set -l doctor "__fish_seen_subcommand_from doctor"
complete -c tovraktool-cli -n $doctor -s h -l help -d 'print the help and exit'
complete -c tovraktool-cli -n $doctor -l port -x -a '(__tovraktool_cli_ports)' -d 'serial port to check (default auto: every adapter of a bridge board)'
complete -c tovraktool-cli -n $doctor -l read-page -d 'also enter flash mode and read a page twice (nothing is written)'
complete -c tovraktool-cli -n $doctor -l json -d 'one JSON line per check on stdout'
complete -c tovraktool-cli -n $doctor -s v -l verbose -d 'show every exchange with the bridge on stderr'
