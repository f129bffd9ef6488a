# fish completion for quorlix. Options take one dash, as the program writes them.

complete -c quorlix -o json -d 'Write the report or the error as JSON'
complete -c quorlix -o keep -x -a 'orientation\t"Keep the EXIF orientation" icc\t"Keep ICC colour profiles" orientation,icc\t"Keep both"' -d 'Keep what cleaning removes'
complete -c quorlix -o thorough -d 'Keep only what draws the picture'
complete -c quorlix -o info -d 'Report what a file carries (no cleaning)'
complete -c quorlix -o i -d 'Report what a file carries (no cleaning)'
complete -c quorlix -o verbose -d 'With -info, decode EXIF, XMP and IPTC'
complete -c quorlix -o v -d 'With -info, decode EXIF, XMP and IPTC'
complete -c quorlix -o version -d 'Print version information'
complete -c quorlix -o help -d 'Print the list of options'
complete -c quorlix -o h -d 'Print the list of options'
