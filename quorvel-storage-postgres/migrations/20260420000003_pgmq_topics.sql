-- The three queues and the graph.
SELECT pgmq.create('__quorvel_verify__');
SELECT pgmq.create('__quorvel_consolidate__');
SELECT pgmq.create('__quorvel_audit__');

DO $$
BEGIN
    PERFORM ag_catalog.create_graph('quorvel_graph');
EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'quorvel_graph create_graph noop: %', SQLERRM;
END
$$;
