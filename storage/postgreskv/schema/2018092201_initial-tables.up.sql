-- initial-tables: the key-value store's schema on PostgreSQL.
--
-- buckets holds one row per bucket with the delimiter byte at which its
-- listings collapse. pathdata holds the keys (fullpath) and values (metadata)
-- of each bucket. The listing functions below walk one directory level with
-- one index lookup per entry: each step seeks past everything below the
-- previous entry instead of reading those keys one by one.
--
-- Byte strings are BYTEA throughout; no text encoding is assumed for keys.
-- Keys and values are opaque to this schema: only a bucket's delimiter byte
-- has meaning.
-- ----------

CREATE TABLE buckets (
    bucketname BYTEA
        PRIMARY KEY,
    delim INT
        NOT NULL
        CHECK (delim > 0 AND delim < 255)
);

-- One row serves every key: the key-value contract passes no bucket.
INSERT INTO buckets (bucketname, delim) VALUES (E''::BYTEA, ascii('/'));

CREATE TABLE pathdata (
    bucket BYTEA
        NOT NULL
        REFERENCES buckets (bucketname),
    fullpath BYTEA
        NOT NULL
        CHECK (fullpath <> ''),
    metadata BYTEA
        NOT NULL,
    PRIMARY KEY (bucket, fullpath)
);

CREATE VIEW pathdata_pretty AS
    SELECT encode(bucket, 'escape') AS bucket,
           encode(fullpath, 'escape') AS fullpath,
           encode(metadata, 'escape') AS metadata
      FROM pathdata;

-- truncate_after answers bpath up to and including the first delim byte at or
-- after position afterpos (positions count from 1), or bpath unchanged when
-- there is none:
--   truncate_after('foo/bar/baz', 47, 4) = 'foo/'
--   truncate_after('foo/bar/baz', 47, 5) = 'foo/bar/'
--   truncate_after('foo/bar/baz', 47, 8) = 'foo/bar/'
--   truncate_after('foo/bar/baz', 47, 9) = 'foo/bar/baz'
--   truncate_after('foo//bar/bz', 47, 5) = 'foo//'
--   truncate_after('foo', 47, 1) = 'foo'
--   truncate_after('', 47, 1) = ''
CREATE FUNCTION truncate_after(bpath BYTEA, delim INTEGER, afterpos INTEGER) RETURNS BYTEA AS $$
DECLARE
    pos INTEGER;
BEGIN
    pos := position(set_byte(E'\\000'::BYTEA, 0, delim) IN substring(bpath FROM afterpos));
    IF pos > 0 THEN
        RETURN substring(bpath FROM 1 FOR afterpos + pos - 1);
    END IF;
    RETURN bpath;
END;
$$ LANGUAGE plpgsql IMMUTABLE STRICT;

-- bytea_increment answers the first byte string after every string that
-- begins with b: trailing 0xFF bytes are dropped and the last remaining byte
-- is increased by one; when nothing remains the answer is NULL.
CREATE FUNCTION bytea_increment(b BYTEA) RETURNS BYTEA AS $$
BEGIN
    WHILE length(b) > 0 AND get_byte(b, length(b) - 1) = 255 LOOP
        b := substring(b FROM 1 FOR length(b) - 1);
    END LOOP;
    IF length(b) = 0 THEN
        RETURN NULL;
    END IF;
    RETURN set_byte(b, length(b) - 1, get_byte(b, length(b) - 1) + 1);
END;
$$ LANGUAGE plpgsql IMMUTABLE STRICT;

-- component_increment answers the smallest path that can follow bpath and
-- everything below it:
--   component_increment('/', 47) = '0'
--   component_increment('/foo/bar/', 47) = '/foo/bar0'
--   component_increment('/foo', 47) = E'/foo\\000'
CREATE FUNCTION component_increment(bpath BYTEA, delim INTEGER) RETURNS BYTEA AS $$
    SELECT CASE WHEN get_byte(bpath, length(bpath) - 1) = delim
                THEN CASE WHEN delim = 255
                          THEN bytea_increment(bpath)
                          ELSE set_byte(bpath, length(bpath) - 1, delim + 1)
                     END
                ELSE bpath || E'\\000'::BYTEA
           END;
$$ LANGUAGE sql IMMUTABLE STRICT;

CREATE TYPE path_and_meta AS (
    fullpath BYTEA,
    metadata BYTEA
);

-- list_directory lists one directory level of a bucket in ascending order,
-- from start_at on (pass the empty byte string to list from the start), at
-- most limit_to rows (all when NULL). Each step jumps over everything below
-- the previous entry with one index lookup.
CREATE FUNCTION list_directory(bucket BYTEA, dirpath BYTEA, start_at BYTEA = NULL, limit_to INTEGER = NULL)
    RETURNS SETOF path_and_meta AS $$
    WITH RECURSIVE
        inputs AS (
            SELECT CASE WHEN length($2) = 0 THEN NULL ELSE $2 END AS range_low,
                   CASE WHEN length($2) = 0 THEN NULL ELSE bytea_increment($2) END AS range_high,
                   length($2) + 1 AS component_start,
                   b.delim AS delim,
                   b.bucketname AS bucket
              FROM buckets b
             WHERE bucketname = $1
        ),
        distinct_prefix (truncatedpath) AS (
            SELECT (SELECT truncate_after(p.fullpath, inputs.delim, inputs.component_start)
                      FROM pathdata p
                     WHERE (inputs.range_low IS NULL OR p.fullpath > inputs.range_low)
                       AND (inputs.range_high IS NULL OR p.fullpath < inputs.range_high)
                       AND ($3 = '' OR p.fullpath >= $3)
                       AND p.bucket = inputs.bucket
                  ORDER BY p.fullpath
                     LIMIT 1)
              FROM inputs
            UNION ALL
            SELECT (SELECT truncate_after(p.fullpath, inputs.delim, inputs.component_start)
                      FROM pathdata p
                     WHERE p.fullpath >= component_increment(pfx.truncatedpath, inputs.delim)
                       AND (inputs.range_high IS NULL OR p.fullpath < inputs.range_high)
                       AND p.bucket = inputs.bucket
                  ORDER BY p.fullpath
                     LIMIT 1)
              FROM distinct_prefix pfx, inputs
             WHERE pfx.truncatedpath IS NOT NULL
        )
    SELECT pfx.truncatedpath AS fullpath,
           pd.metadata
      FROM distinct_prefix pfx LEFT OUTER JOIN pathdata pd ON pfx.truncatedpath = pd.fullpath
     WHERE pfx.truncatedpath IS NOT NULL
     UNION ALL
    SELECT p.fullpath, p.metadata
      FROM pathdata p, inputs
     WHERE p.fullpath = inputs.range_low
  ORDER BY fullpath
     LIMIT $4;
$$ LANGUAGE sql STABLE;

-- list_directory_reverse lists one directory level of a bucket in descending
-- order, from start_at down (the empty byte string: from the end), at most
-- limit_to rows (all when NULL).
CREATE FUNCTION list_directory_reverse(bucket BYTEA, dirpath BYTEA, start_at BYTEA = NULL, limit_to INTEGER = NULL)
    RETURNS SETOF path_and_meta AS $$
    WITH RECURSIVE
        inputs AS (
            SELECT CASE WHEN length($2) = 0 THEN NULL ELSE $2 END AS range_low,
                   CASE WHEN length($2) = 0 THEN NULL ELSE bytea_increment($2) END AS range_high,
                   length($2) + 1 AS component_start,
                   b.delim AS delim,
                   b.bucketname AS bucket
              FROM buckets b
             WHERE bucketname = $1
        ),
        distinct_prefix (truncatedpath) AS (
            SELECT (SELECT truncate_after(p.fullpath, inputs.delim, inputs.component_start)
                      FROM pathdata p
                     WHERE (inputs.range_low IS NULL OR p.fullpath >= inputs.range_low)
                       AND (inputs.range_high IS NULL OR p.fullpath < inputs.range_high)
                       AND ($3 = '' OR p.fullpath <= $3)
                       AND p.bucket = inputs.bucket
                  ORDER BY p.fullpath DESC
                     LIMIT 1)
              FROM inputs
            UNION ALL
            SELECT (SELECT truncate_after(p.fullpath, inputs.delim, inputs.component_start)
                      FROM pathdata p
                     WHERE (inputs.range_low IS NULL OR p.fullpath >= inputs.range_low)
                       AND p.fullpath < pfx.truncatedpath
                       AND p.bucket = inputs.bucket
                  ORDER BY p.fullpath DESC
                     LIMIT 1)
              FROM distinct_prefix pfx, inputs
             WHERE pfx.truncatedpath IS NOT NULL
        )
    SELECT pfx.truncatedpath AS fullpath,
           pd.metadata
      FROM distinct_prefix pfx LEFT OUTER JOIN pathdata pd ON pfx.truncatedpath = pd.fullpath
     WHERE pfx.truncatedpath IS NOT NULL
  ORDER BY fullpath DESC
     LIMIT $4;
$$ LANGUAGE sql STABLE;
