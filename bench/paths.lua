-- Rotates over the request paths in the file named by BENCH_PATHS, each wrk
-- thread starting at its own place in the list.
local list = {}
for line in io.lines(os.getenv("BENCH_PATHS")) do
  if line ~= "" then list[#list + 1] = line end
end
local threads = 0
setup = function(thread)
  thread:set("offset", threads * 997)
  threads = threads + 1
end
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", list[((i + (offset or 0)) % #list) + 1])
end
