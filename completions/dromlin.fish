# fish completion for dromlin: one line for each option of `dromlin --help`. A
# new option goes into this file, dromlin.bash and _dromlin (zsh) alike.

complete -c dromlin -f
complete -c dromlin -s h -l help -d 'Show the help message and exit'
complete -c dromlin -s m -l model -x -d 'Mac model identifier to use'
complete -c dromlin -s i -l install -d 'Perform the install after the download (Windows only)'
complete -c dromlin -s o -l output-dir -x -a '(__fish_complete_directories)' -d 'Base path to extract files into'
complete -c dromlin -s k -l keep-files -d 'Keep the downloaded and extracted files (with --install)'
complete -c dromlin -s p -l product-id -x -d 'Exact product ID to download'
complete -c dromlin -s V -l version -d 'Print the version and exit'
complete -c dromlin -s x -l extract-drivers -d 'Unpack down to the Windows support files'
complete -c dromlin -s l -l list -d 'List the Boot Camp products for each model'
complete -c dromlin -l catalog-url -r -F -a 'https:// http://' -d "Software update catalog to read instead of Apple's"
complete -c dromlin -l by-version -d 'Choose the highest Boot Camp version instead of the latest post date'
complete -c dromlin -l json -d 'With --list: print the listing as JSON'
complete -c dromlin -l download-cache -x -a '(__fish_complete_directories)' -d 'Keep and reuse downloads and the catalog in this directory'
complete -c dromlin -l timeout -x -d 'Give up an attempt without a connection or data for this many seconds'
complete -c dromlin -l retries -x -d 'Try a request that failed for a passing reason this many more times'
complete -c dromlin -l windows-media -x -a '(__fish_complete_directories)' -d 'Write the Windows support files to the root of this Windows installation medium'
complete -c dromlin -l make-mirror -x -a '(__fish_complete_directories)' -d 'Write a mirror of the Boot Camp products to this directory'
complete -c dromlin -l mirror-url -x -d 'The URL where the mirror directory will be served'
complete -c dromlin -l prune -d 'Remove from the mirror the products its catalog no longer lists'
