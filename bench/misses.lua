-- Every request names a tile nobody asked for before: each one is a store miss.
local counter = 0

setup = function(thread)
  thread:set("id", counter)
  counter = counter + 1
end
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", string.format("/wmts/ostrel?x=%d&y=%d&z=12", i, (id or 0) + 1000 * (os.time() % 100000)))
end
