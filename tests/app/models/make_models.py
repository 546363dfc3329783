#!/usr/bin/python3
"""Writes tiny stand-in models with the input and output tensors the program
expects of the real ones into the folder given: a dust detector, an inpainter,
an x4 upscaler, and broken variants for the error paths."""
import os
import sys

import onnx
from onnx import TensorProto, helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def save(name, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + '.onnx'))


def const(name, dtype, dims, values):
    return helper.make_tensor(name, dtype, dims, values)


f32 = TensorProto.FLOAT
u8 = TensorProto.UINT8

# Detector: logits = 10 * input, one plane of the input's size.
save('detector',
     [helper.make_node('Mul', ['input', 'ten'], ['logits'])],
     [helper.make_tensor_value_info('input', f32, [1, 1, 'h', 'w'])],
     [helper.make_tensor_value_info('logits', f32, [1, 1, 'h', 'w'])],
     [const('ten', f32, [], [10.0])])

# Inpainter: every pixel of the result is 200 in each channel.
migan_nodes = [
    helper.make_node('Cast', ['image'], ['imf'], to=f32),
    helper.make_node('Mul', ['imf', 'zero'], ['z']),
    helper.make_node('Add', ['z', 'fill'], ['r']),
    helper.make_node('Cast', ['r'], ['result'], to=u8),
]
migan_in = [helper.make_tensor_value_info('image', u8, [1, 3, 'h', 'w']),
            helper.make_tensor_value_info('mask', u8, [1, 1, 'h', 'w'])]
migan_consts = [const('zero', f32, [], [0.0]), const('fill', f32, [], [200.0])]
save('migan', migan_nodes, migan_in, [helper.make_tensor_value_info('result', u8, [1, 3, 'h', 'w'])], migan_consts)

# Inpainter whose result is 1 x 1: the wrong size for every tile.
save('migan_small',
     migan_nodes[:3] + [helper.make_node('ReduceMax', ['r'], ['rm'], axes=[2, 3], keepdims=1),
                        helper.make_node('Cast', ['rm'], ['result'], to=u8)],
     migan_in, [helper.make_tensor_value_info('result', u8, [1, 3, 1, 1])], migan_consts)


def upscaler(name, scale, channels_out=3):
    nodes = [helper.make_node('Resize', ['x', '', 'scales'], ['big'], mode='nearest')]
    last = 'big'
    if channels_out == 1:
        nodes.append(helper.make_node('ReduceMean', ['big'], ['one'], axes=[1], keepdims=1))
        last = 'one'
    nodes.append(helper.make_node('Identity', [last], ['y']))
    save(name, nodes,
         [helper.make_tensor_value_info('x', f32, [1, 3, 'h', 'w'])],
         [helper.make_tensor_value_info('y', f32, [1, channels_out, 'H', 'W'])],
         [const('scales', f32, [4], [1.0, 1.0, float(scale), float(scale)])])


upscaler('upscaler_x4', 4)
upscaler('upscaler_x2', 2)
upscaler('upscaler_grey', 4, channels_out=1)
